// User API message path without a network and without a database: the text of one WebSocket
// message goes through the connection's JSON and command checks and, for a logged-in root
// session, through the session's rights check and command dispatch into the command blocks, up
// to the database request (refused here: no database, so each block answers its error). The
// connection wraps a QWebSocket that never connects, so answers go nowhere. Checks: the session
// and the login survive any message, and a refused request leaves no named connection behind.
#include "fuzz_support.h"

#include "db/requests/registry/registry_records.h"
#include "webapi/user_session.h"
#include "webapi/websocket_connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <limits>

namespace {

QPointer<CWebSocket> connection;
QPointer<CUserHandler> session;

void drainEvents()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool sessionValidated()
{
    const std::shared_ptr<SUserSessionShared> shared = session->sharedState();
    QMutexLocker locker(&shared->lock);
    return shared->validated && shared->alive;
}

// A root session logged in through the settings' defaults, with one attached connection.
void makeSession()
{
    delete connection.data();
    delete session.data();
    // No keepalive during the run: the connection never answers a ping.
    CWebSocket::keepAliveIntervalMs = std::numeric_limits<int>::max();
    connection = new CWebSocket(new QWebSocket(), nullptr, COM::WsUserRole_default);
    session = new CUserHandler();
    SDbUserParam root;
    root.login = QStringLiteral("root");
    root.password = QStringLiteral("846");
    session->initParams(root, QString(), QPointer<CWebSocket>(connection));
    connection->refreshAuthStatus(true);
    // The password is checked on the digest threads: wait for its answer.
    for (int i = 0; i < 10000 && session && connection && !(sessionValidated() && session->hasSocket(connection)); ++i) {
        drainEvents();
        QThread::msleep(1);
    }
    FUZZ_CHECK(session && connection && sessionValidated() && session->hasSocket(connection));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzQuietLogging();
    static QCoreApplication app(*argc, *argv);
    // settings.conf of the working directory would change the root login: read an empty one.
    const QString inputsDir = QDir::currentPath();
    QTemporaryDir workDir;
    QDir::setCurrent(workDir.path());
    makeSession();
    QDir::setCurrent(inputsDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    FUZZ_CHECK(QMetaObject::invokeMethod(connection, "textMessageReceivedSlot", Qt::DirectConnection,
                                         Q_ARG(QString, text)));
    drainEvents();
    FUZZ_CHECK(session && connection);
    FUZZ_CHECK(sessionValidated());
    FUZZ_CHECK(connection->authorized());
    FUZZ_CHECK(session->hasSocket(connection));
    const std::shared_ptr<SUserSessionShared> shared = session->sharedState();
    {
        QMutexLocker locker(&shared->namedSockets.mutex());
        FUZZ_CHECK(shared->namedSockets.container().isEmpty());
    }
    return 0;
}
