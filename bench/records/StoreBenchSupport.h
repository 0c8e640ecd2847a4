// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the store benchmarks share: a scratch data folder made in another folder,
// with its daily log (the process-wide log while it lives) and the settings of a
// store that keeps rooms and records (DelayMinutes 30).

#include "log/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <string>

class TStoreBenchFolder {
public:
    // Throws when the folder cannot be made.
    TStoreBenchFolder(const std::string& where, const std::string& prefix) {
        std::string pattern = (std::filesystem::absolute(where) / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder in " + where);
        }
        FPath = pattern + "/";
        FLog = std::make_unique<TLogFile>(FPath + "bench.LOG");
        LogFile = FLog.get();
        FSettings = std::make_unique<TSysOption>(FPath + "Option.ini");
        TSysOptionValues values;
        values.UseNativeDoorlockDb = true;
        values.SaveDoorlockRecord = true;
        values.DelayMinutes = 30;
        FSettings->SetValues(values);
    }
    ~TStoreBenchFolder() {
        LogFile = nullptr;
        if (!FKeep) {
            std::error_code ignored;
            std::filesystem::remove_all(FPath, ignored);
        }
    }
    TStoreBenchFolder(const TStoreBenchFolder&) = delete;
    TStoreBenchFolder& operator=(const TStoreBenchFolder&) = delete;

    const std::string& Path() const { return FPath; }
    const TLogFile& Log() const { return *FLog; }
    const TSysOption& Settings() const { return *FSettings; }
    // The folder stays for a look at what went wrong.
    void Keep() { FKeep = true; }

private:
    std::string FPath; // ends with '/'
    std::unique_ptr<TLogFile> FLog;
    std::unique_ptr<TSysOption> FSettings;
    bool FKeep = false;
};
