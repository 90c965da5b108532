// A download window in Qt 6 widgets: a URL, Start/Stop, a progress bar, a status line fed by the
// component's progress events, and the response headers. The component's messages join Qt's
// event loop through a QSocketNotifier on MessageFd().
//   qt_download [URL]
//   qt_download --auto SHOT.png URL    starts at once; at the end saves the window as SHOT.png,
//                                      prints the progress, the status line and how often the
//                                      loop handled the component's messages, and quits
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <ostrel/uOstrel.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Rounds = 0;   // how often the loop came round to the component's messages

QString Mib(uint64_t ABytes) { return QString::number(static_cast<double>(ABytes) / (1 << 20), 'f', 1) + " MiB"; }

class TDownloadWindow : public QWidget {
public:
    explicit TDownloadWindow(const QString& AUrl, const QString& AShot) : FShot(AShot) {
        setWindowTitle("Ostrel download");
        resize(560, 380);
        auto* Box = new QVBoxLayout(this);
        auto* Row = new QHBoxLayout;
        FUrl = new QLineEdit(AUrl);
        FButton = new QPushButton("Start");
        Row->addWidget(FUrl);
        Row->addWidget(FButton);
        FProgress = new QProgressBar;
        FProgress->setRange(0, 100);
        FProgress->setValue(0);
        FStatus = new QLabel("Ready");
        FHeaders = new QPlainTextEdit;
        FHeaders->setReadOnly(true);
        FHeaders->setFont(QFont("monospace"));
        Box->addLayout(Row);
        Box->addWidget(FProgress);
        Box->addWidget(FStatus);
        Box->addWidget(FHeaders, 1);
        connect(FButton, &QPushButton::clicked, this, [this] { StartOrStop(); });
        connect(FUrl, &QLineEdit::returnPressed, this, [this] { if (!FRunning) StartOrStop(); });
        Connect();
    }

    void StartOrStop() {
        if (FRunning) {
            FStopping = true;
            FHttp.Stop();
            // Before the response nothing more fires; while the body is read OnRequestComplete follows.
            if (!FHeadersShown) Finished("Stopped before the response");
            return;
        }
        FRunning = true;
        FHeadersShown = false;
        FLength = 0;
        FProgress->setRange(0, 100);
        FProgress->setValue(0);
        FHeaders->clear();
        FButton->setText("Stop");
        FStatus->setText("Starting");
        FHttp.SetURL(FUrl->text().toStdString());
        FHttp.Start();   // a URL it cannot use fires OnError from here
    }

    bool Succeeded() const { return FHttp.LastError() == 0 && FHttp.StatusCode() == 200; }

private:
    void Status(const std::string& AText) { FStatus->setText(QString::fromStdString(AText)); }

    void ShowHeaders() {
        if (FHeadersShown) return;
        FHeadersShown = true;
        FHeaders->setPlainText(QString::fromStdString(FHttp.ResponseHeaders()->Text()));
        FLength = std::strtoull(FHttp.ResponseHeader("Content-Length").c_str(), nullptr, 10);
        if (FLength == 0) FProgress->setRange(0, 0);   // no length: a busy bar
    }

    void Finished(const QString& AStatus) {
        FRunning = FStopping = false;
        FButton->setText("Start");
        FStatus->setText(AStatus);
        if (FShot.isEmpty()) return;
        // Saved from the event loop, once the widgets have taken the final state.
        QTimer::singleShot(0, this, [this] {
            if (!grab().save(FShot)) std::fprintf(stderr, "qt_download: cannot save %s\n", qPrintable(FShot));
            const int Percent = FProgress->maximum() > 0 ? FProgress->value() * 100 / FProgress->maximum() : 0;
            std::printf("progress %d%%\nstatus %s\nrounds %d\n", Percent, qPrintable(FStatus->text()), Rounds);
            std::fflush(stdout);
            QApplication::quit();
        });
    }

    void Connect() {
        FHttp.SetRaiseExceptions(false);
        FHttp.SetDefaultUi(false);   // no terminal prompt behind a window: a challenge is given up
        FHttp.SetOnResolvingName([this](vcl::TObject*) { Status("Resolving the name"); });
        FHttp.SetOnConnectingToServer([this](vcl::TObject*) { Status("Connecting to " + FHttp.ServerAddress()); });
        FHttp.SetOnConnectedToServer([this](vcl::TObject*) { Status("Connected to " + FHttp.ServerAddress()); });
        FHttp.SetOnSendingRequest([this](vcl::TObject*) { Status("Sending the request"); });
        FHttp.SetOnRequestSent([this](vcl::TObject*) { Status("Request sent, waiting for the response"); });
        FHttp.SetOnRedirect([this](vcl::TObject*) { Status("Redirected to " + FHttp.RedirectURL()); });
        FHttp.SetOnDataAvailable([this](vcl::TObject*) {
            ShowHeaders();
            const uint64_t Read = FHttp.TotalRead();
            FHttp.ResponseStream()->Clear();   // the window only counts the body: memory stays at one chunk
            if (FLength > 0) {
                FProgress->setValue(static_cast<int>(Read * 100 / FLength));
                FStatus->setText("Receiving: " + Mib(Read) + " of " + Mib(FLength));
            } else {
                FStatus->setText("Receiving: " + Mib(Read));
            }
        });
        FHttp.SetOnError([this](vcl::TObject*) {
            // A failed send ends the run here; a failure mid-body is followed by OnRequestComplete.
            Finished(QString("Failed: %1 %2").arg(FHttp.LastError()).arg(QString::fromStdString(FHttp.LastErrorText())));
        });
        FHttp.SetOnRequestComplete([this](vcl::TObject*) {
            if (FHttp.LastError() == 997 && !FStopping) return;   // a challenge answered: the resend's end follows
            if (!FRunning) return;                                // OnError has told already
            ShowHeaders();
            if (FStopping) Finished("Stopped after " + Mib(FHttp.TotalRead()));
            else Finished(QString("Request completed: %1, %2 bytes").arg(FHttp.StatusCode()).arg(FHttp.TotalRead()));
        });
    }

    TOstrel FHttp{nullptr};
    QLineEdit* FUrl;
    QPushButton* FButton;
    QProgressBar* FProgress;
    QLabel* FStatus;
    QPlainTextEdit* FHeaders;
    QString FShot;               // --auto: where the window goes at the end
    bool FRunning = false;
    bool FStopping = false;      // Stop was pressed: the run's 997 is the stop's, not a challenge's
    bool FHeadersShown = false;
    uint64_t FLength = 0;        // Content-Length, 0 when the response has none
};

}  // namespace

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    const QStringList Args = App.arguments();
    QString Url = "http://127.0.0.1:8080/", Shot;
    if (Args.size() == 4 && Args[1] == "--auto") {
        Shot = Args[2];
        Url = Args[3];
    } else if (Args.size() == 2) {
        Url = Args[1];
    } else if (Args.size() != 1) {
        std::fprintf(stderr, "usage: qt_download [URL] | qt_download --auto SHOT.png URL\n");
        return 2;
    }
    TDownloadWindow Window(Url, Shot);

    // The component's messages join Qt's loop: whenever MessageFd() polls readable, handle what
    // waits. What the handlers queue meanwhile (the next chunks) keeps it readable, and the
    // notifier fires again on the loop's next round, after input and painting.
    QSocketNotifier Messages(vcl::Application->MessageFd(), QSocketNotifier::Read);
    QObject::connect(&Messages, &QSocketNotifier::activated, [] {
        ++Rounds;
        vcl::Application->ProcessMessages();
    });

    Window.show();
    if (!Shot.isEmpty()) Window.StartOrStop();
    const int Status = App.exec();
    return Status != 0 || (!Shot.isEmpty() && !Window.Succeeded()) ? 1 : 0;
}
