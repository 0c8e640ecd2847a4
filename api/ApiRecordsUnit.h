// SPDX-License-Identifier: Apache-2.0
#pragma once
// GET /v1/records: the issue records, filtered by the query and a page at a time,
// newest first.

#include "api/HttpServerUnit.h"
#include "keys/FiasRoomMapUnit.h"
#include "records/CardRecordReaderUnit.h"

#include <functional>

using TCardRecordSourceOf = std::function<TCardRecordSource()>;

class TApiRecordsResource {
public:
    // source: where the records are at the moment of a request.
    TApiRecordsResource(const TFiasRoomMap& roomMap, TCardRecordSourceOf source);

    THttpAnswer Records(const THttpRequest& request) const;

private:
    const TFiasRoomMap& FRoomMap;
    const TCardRecordSourceOf FSource;
};
