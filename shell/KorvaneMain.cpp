// Korvane: the interface server of the door lock kind, on the card encoder, with
// the FIAS key interface beside the XML listener when [FiasOption] Enabled is 1
// and the HTTPS JSON API when [ApiOption] Enabled is 1.

#include "api/ApiInterfaceUnit.h"
#include "base/DataFolderUnit.h"
#include "base/ProgramOptionsUnit.h"
#include "encoder/KorvaneUnit.h"
#include "fias/FiasInterfaceUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/StartupUnit.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const TProgramInfo program{"Korvane", "",
                               "The door lock interface server: answers a PMS's card requests over TCP\n"
                               "(DoorlockPortNo in Option.ini, default 8886) and writes the cards on the\n"
                               "encoder through libicreader. With [FiasOption] Enabled=1 it also serves the\n"
                               "FIAS key interface, with [ApiOption] Enabled=1 the HTTPS JSON API.\n" +
                                   std::string(InterfaceServerHelp),
                               "", true};
    if (const std::optional<int> exitCode = ParseProgramOptions(program, argc, argv)) {
        return *exitCode;
    }
    return KorvaneMain(argc, argv, TStartupOptions{}, [] {
        // Owned here, so the device is freed on every path, also when the window's run fails.
        const auto device = std::make_unique<TKorvane>();
        device->OpenPort();
        // Each further FIAS encoder is an encoder device on a port of its own.
        const std::unique_ptr<TFiasInterface> fias =
            DoorlockSettings != nullptr
                ? CreateFiasInterface(
                      DoorlockSettings->FileName(), DoorlockSettings->Values().PortName,
                      [](const std::string& portName) { return std::make_unique<TKorvane>(portName); })
                : nullptr;
        // The API's settings and port are checked here: one that cannot be used ends the start.
        std::unique_ptr<TApiInterface> api;
        if (DoorlockSettings != nullptr && SystemSettings != nullptr) {
            TApiEnvironment environment;
            environment.DataFolder = DataFolder();
            environment.Fias = LoadFiasOption(DoorlockSettings->FileName());
            environment.DoorlockPortName = DoorlockSettings->Values().PortName;
            environment.DoorlockEncoder = {device.get(), &device->OperationLock()};
            environment.Store = DoorlockRecordManager;
            environment.RecordSource = CurrentCardRecordSource;
            environment.CreateDevice = [](const std::string& portName) {
                return std::make_unique<TKorvane>(portName);
            };
            if (fias != nullptr) {
                environment.FiasLinkUp = [link = fias.get()] { return link->LinkStarted(); };
            }
            api = CreateApiInterface(DoorlockSettings->FileName(), SystemSettings->Values(),
                                     std::move(environment));
        }
        std::vector<TSideService*> services;
        if (fias != nullptr) {
            services.push_back(fias.get());
        }
        if (api != nullptr) {
            services.push_back(api.get());
        }
        RunDoorlockInterface(device.get(), services);
        device->ClosePort();
    });
}
