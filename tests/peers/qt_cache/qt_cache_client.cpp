// Runs a sequence of GET requests through Qt's QNetworkAccessManager with a QNetworkDiskCache, one
// after another, and prints one line per request, so that a test can compare Qt's cache decisions
// with another client's against the same server.
//
//     qt_cache_client CACHE_DIR BASE_URL STEP...
//
// A STEP is "MODE|PATH" followed by any number of "|Name: value" request fields. MODE is one of
// Qt's cache load controls: normal (PreferNetwork, Qt's default), always-network, prefer-cache,
// always-cache. A STEP "pause|N" waits N milliseconds and prints nothing. Each request prints
//
//     status=<HTTP status> from-cache=<0|1> bytes=<body length> error=<QNetworkReply::NetworkError>
//
// A request that has not finished after ten seconds is aborted (error=5, OperationCanceledError).
// The exit status is 0 when every step could be run, 2 for bad arguments.
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <string>

namespace {

bool LoadControlOf(const QString& AMode, QNetworkRequest::CacheLoadControl& AControl) {
    if (AMode == QLatin1String("normal")) AControl = QNetworkRequest::PreferNetwork;
    else if (AMode == QLatin1String("always-network")) AControl = QNetworkRequest::AlwaysNetwork;
    else if (AMode == QLatin1String("prefer-cache")) AControl = QNetworkRequest::PreferCache;
    else if (AMode == QLatin1String("always-cache")) AControl = QNetworkRequest::AlwaysCache;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    if (Args.size() < 3) {
        std::fprintf(stderr, "usage: qt_cache_client CACHE_DIR BASE_URL MODE|PATH[|Name: value]...\n");
        return 2;
    }
    QNetworkAccessManager Manager;
    auto* Cache = new QNetworkDiskCache(&Manager);   // the manager takes it
    Cache->setCacheDirectory(Args[1]);
    Manager.setCache(Cache);
    const QString Base = Args[2];

    for (qsizetype I = 3; I < Args.size(); ++I) {
        const QStringList Parts = Args[I].split(QLatin1Char('|'));
        if (Parts.size() == 2 && Parts[0] == QLatin1String("pause")) {
            QThread::msleep(Parts[1].toULong());
            continue;
        }
        QNetworkRequest::CacheLoadControl Control;
        if (Parts.size() < 2 || !LoadControlOf(Parts[0], Control)) {
            std::fprintf(stderr, "bad step: %s\n", qPrintable(Args[I]));
            return 2;
        }
        QNetworkRequest Request(QUrl(Base + Parts[1]));
        Request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, Control);
        Request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, true);
        for (qsizetype F = 2; F < Parts.size(); ++F) {
            const qsizetype Colon = Parts[F].indexOf(QLatin1Char(':'));
            if (Colon <= 0) {
                std::fprintf(stderr, "bad field: %s\n", qPrintable(Parts[F]));
                return 2;
            }
            Request.setRawHeader(Parts[F].left(Colon).trimmed().toLatin1(), Parts[F].mid(Colon + 1).trimmed().toLatin1());
        }
        QNetworkReply* Reply = Manager.get(Request);
        QEventLoop Loop;
        QObject::connect(Reply, &QNetworkReply::finished, &Loop, &QEventLoop::quit);
        QTimer::singleShot(10000, Reply, &QNetworkReply::abort);   // every wait is bounded
        if (!Reply->isFinished()) Loop.exec();
        const QByteArray Body = Reply->readAll();
        std::printf("status=%d from-cache=%d bytes=%lld error=%d\n",
                    Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                    Reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool() ? 1 : 0,
                    static_cast<long long>(Body.size()), static_cast<int>(Reply->error()));
        std::fflush(stdout);
        delete Reply;
    }
    return 0;
}
