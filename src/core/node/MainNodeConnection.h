#pragma once

#include <QString>
#include <QtGlobal>

// Where a client node finds its main node, as the user saved it.
struct MainNodeConnection
{
    QString host; // host name or address, trimmed
    qint64 port = 0; // 0 to 65535; only 1 to 65535 gives an address
    QString accessToken; // may be empty

    friend bool operator==(const MainNodeConnection &, const MainNodeConnection &) = default;
};

// Whoever holds the saved connection; asked afresh for every request.
class MainNodeConnectionSource
{
public:
    virtual ~MainNodeConnectionSource() = default;
    virtual MainNodeConnection mainNodeConnection() const = 0;
};
