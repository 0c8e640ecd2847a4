-- Schema of the room record store on PostgreSQL, shared by several desks: the tables
-- and columns of Client.sql. Names are unquoted, so they fold to lower case and the
-- store's statement texts find them as written. Date-times are the desks' local times,
-- without a time zone; the database's encoding must be UTF8.
CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          text NOT NULL PRIMARY KEY,
    LastCheckInTime timestamp(0) without time zone
);

CREATE TABLE IF NOT EXISTS T_IssueCardRecord (
    Id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text,
    CardType        integer,
    LastCheckInTime timestamp(0) without time zone,
    CheckInTime     timestamp(0) without time zone,
    CheckOutTime    timestamp(0) without time zone,
    IsCopy          boolean,
    GuestName       text,
    OpratingTime    timestamp(0) without time zone
);
