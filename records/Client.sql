-- Schema of Client.mdb, the room record store (an SQLite database).
-- Date-time columns hold local time as text 'YYYY-MM-DD HH:MM:SS'.
CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          TEXT NOT NULL PRIMARY KEY,
    LastCheckInTime TEXT
);

CREATE TABLE IF NOT EXISTS T_IssueCardRecord (
    Id              INTEGER PRIMARY KEY AUTOINCREMENT,
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime TEXT,
    CheckInTime     TEXT,
    CheckOutTime    TEXT,
    IsCopy          INTEGER,
    GuestName       TEXT,
    OpratingTime    TEXT
);
