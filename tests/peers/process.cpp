/*
 * Starts helper processes for tests, watches and ends them, and provides the loopback ports and
 * files they need. Spawn puts a job in the queue of one long-lived thread, which forks the child
 * and hands the pid back. IsRunning and Terminate then work on that pid through waitpid, and
 * whichever sees the exit first reaps the child. RunCapture instead spawns from the calling
 * thread, collects stdout and waits for the end itself; PasswordLine is built on it. FreePort
 * empties the queue filled by QueuePorts before it asks the kernel, and gives its socket up, while
 * TClosedPort keeps its socket bound.
 */
#include "peers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace peers::detail {

namespace {

struct TTempRoot {
    std::string Path;
    TTempRoot() {
        char Template[] = "/tmp/ostrel-peers-XXXXXX";
        // mkdtemp writes the chosen name over the Xs, so the template has to be a writable array
        // and not a string literal. It creates the directory with mode 0700.
        if (mkdtemp(Template) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
        Path = Template;
        // Servers that drop root privileges (squid) must still reach their own directory.
        chmod(Template, 0755);
    }
    ~TTempRoot() {
        std::error_code Ignored;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(Path, Ignored);
    }
};

// A child must die with the test program, but PR_SET_PDEATHSIG fires when the *thread* that forked
// it ends. Children are therefore forked by one thread that lives as long as the process. It is
// never destroyed, so that no exit-time destructor pulls its state away while it waits.
class TSpawner {
public:
    static TSpawner& Get() {
        static TSpawner* Instance = new TSpawner();
        return *Instance;
    }

    // Blocks until the spawner thread has handled the job. AArgv must not be empty, and AArgv[0]
    // must be a path, because execve does not search PATH. A pid only proves that fork worked: a
    // failed user change or exec shows up later as a child that exits with 126 or 127.
    int Spawn(const std::vector<std::string>& AArgv, const std::string& ALogFile, int AUid, int AGid) {
        TJob Job;
        Job.Argv = AArgv;
        Job.LogFile = ALogFile;
        Job.Uid = AUid;
        Job.Gid = AGid;
        std::unique_lock<std::mutex> Lock(FLock);
        // The queue holds a pointer into this stack frame. It stays valid because this call does
        // not return before Done is set, after the spawner's last use of the job.
        FJobs.push_back(&Job);
        // Callers and the spawner wait on the same condition variable, so notify_one could wake
        // another caller and leave the job lying.
        FChanged.notify_all();
        FChanged.wait(Lock, [&] { return Job.Done; });
        if (Job.Pid < 0) throw std::runtime_error("cannot start " + AArgv[0] + ": " + Job.Error);
        return Job.Pid;
    }

private:
    struct TJob {
        std::vector<std::string> Argv;
        std::string LogFile;
        int Uid = -1;
        int Gid = -1;
        bool Done = false;
        int Pid = -1;
        std::string Error;
    };

    TSpawner() { std::thread([this] { Run(); }).detach(); }

    void Run() {
        std::unique_lock<std::mutex> Lock(FLock);
        for (;;) {
            FChanged.wait(Lock, [&] { return !FJobs.empty(); });
            TJob* Job = FJobs.front();
            FJobs.pop_front();
            // FLock stays held during the fork, so jobs are started strictly one after another and
            // their results are written under the lock that the waiting caller reads them with.
            Fork(*Job);
            Job->Done = true;
            FChanged.notify_all();
        }
    }

    static void Fork(TJob& AJob) {
        // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
        std::vector<char*> Argv;
        // These pointers refer to the strings inside the job, which outlive the fork; execve does
        // not modify them in spite of the cast.
        for (const std::string& A : AJob.Argv) Argv.push_back(const_cast<char*>(A.c_str()));
        Argv.push_back(nullptr);
        // Opened before the user change, so the child can log to a file that its later user could
        // not open itself.
        int Log = open(AJob.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (Log < 0 || Null < 0) {
            AJob.Error = "cannot open " + AJob.LogFile + ": " + strerror(errno);
            if (Log >= 0) close(Log);
            if (Null >= 0) close(Null);
            return;
        }
        pid_t Parent = getpid();
        pid_t Pid = fork();
        if (Pid == 0) {
            // The group id becomes the child's pid, which is what lets Terminate reach its helpers
            // through kill(-APid).
            setpgid(0, 0);
            // Groups go first: once setuid has given up root, the process may no longer change
            // them.
            if (AJob.Gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(AJob.Gid)) != 0)) _exit(126);
            if (AJob.Uid >= 0 && setuid(static_cast<uid_t>(AJob.Uid)) != 0) _exit(126);
            // After the user change, which would clear it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died between fork and prctl, no death signal would ever come; a
            // changed parent pid reveals that case.
            if (getppid() != Parent) _exit(127);
            // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive execve while the
            // originals do not.
            dup2(Null, 0);
            dup2(Log, 1);
            dup2(Log, 2);
            // Keep the test's sockets (and other servers' listeners) out of the child.
            if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
                for (int Fd = 3; Fd < 65536; ++Fd) close(Fd);
            // A signal mask is inherited through fork and execve; a blocked SIGTERM would keep the
            // child from reacting to Terminate.
            sigset_t None;
            sigemptyset(&None);
            sigprocmask(SIG_SETMASK, &None, nullptr);
            execve(Argv[0], Argv.data(), environ);
            _exit(127);
        }
        // The close calls below may overwrite the errno that fork left.
        int Saved = errno;
        close(Log);
        close(Null);
        if (Pid < 0) {
            AJob.Error = std::string("fork: ") + strerror(Saved);
            return;
        }
        AJob.Pid = Pid;
    }

    std::mutex FLock;   // guards FJobs and each job's results; taken by callers and the spawner thread
    std::condition_variable FChanged;
    std::deque<TJob*> FJobs;
};

}  // namespace

const std::string& TempRoot() {
    static TTempRoot Root;
    return Root.Path;
}

std::string MakeDir(const std::string& AName) {
    std::string Path = TempRoot() + "/" + AName;
    std::filesystem::create_directories(Path);
    return Path;
}

namespace {
std::mutex QueuedLock;
std::deque<uint16_t> Queued;   // guarded by QueuedLock
}  // namespace

void QueuePorts(std::vector<uint16_t> APorts) {
    std::lock_guard<std::mutex> Guard(QueuedLock);
    Queued.insert(Queued.end(), APorts.begin(), APorts.end());
}

uint16_t FreePort() {
    {
        std::lock_guard<std::mutex> Guard(QueuedLock);
        if (!Queued.empty()) {
            uint16_t Port = Queued.front();
            Queued.pop_front();
            return Port;
        }
    }
    int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) throw std::runtime_error("socket failed");
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the number it chose.
    Address.sin_port = 0;
    socklen_t Length = sizeof(Address);
    if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        close(Socket);
        throw std::runtime_error("cannot bind a loopback port");
    }
    close(Socket);
    return ntohs(Address.sin_port);
}

// Tries at least once, even with a zero timeout, and uses a new socket for each try, since a
// socket is not reliably reusable after a failed connect. The successful probe is a real
// connection that the server sees opened and closed.
bool WaitForPort(uint16_t APort, std::chrono::milliseconds ATimeout) {
    auto Deadline = std::chrono::steady_clock::now() + ATimeout;
    do {
        int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Socket < 0) return false;
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(APort);
        bool Connected = connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
        close(Socket);
        if (Connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < Deadline);
    return false;
}

int Spawn(const std::vector<std::string>& AArgv, const std::string& ALogFile, int AUid, int AGid) {
    return TSpawner::Get().Spawn(AArgv, ALogFile, AUid, AGid);
}

bool IsRunning(int APid) {
    int Status = 0;
    // waitpid gives 0 only while the child lives. It gives the pid on the call that reaps it and
    // -1 on later calls, so both mean not running.
    return waitpid(APid, &Status, WNOHANG) == 0;
}

void Terminate(int APid, int ASignal, std::chrono::milliseconds AGrace) noexcept {
    // Zero and negative pids address process groups or any child in kill and waitpid, so they must
    // not get through.
    if (APid <= 0) return;
    int Status = 0;
    if (waitpid(APid, &Status, WNOHANG) != 0) return;   // already gone (and now reaped)
    kill(APid, ASignal);
    auto Deadline = std::chrono::steady_clock::now() + AGrace;
    // With a zero grace the loop is skipped and SIGKILL follows at once.
    while (std::chrono::steady_clock::now() < Deadline) {
        if (waitpid(APid, &Status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-APid, SIGKILL);
    // A child started by RunCapture leads no group of its own, so the group kill misses it and
    // this one is needed.
    kill(APid, SIGKILL);
    waitpid(APid, &Status, 0);
}

std::string PasswordLine(const std::string& AUser, const std::string& APassword) {
    // openssl ends its output with a line break, which is stripped so that user and hash form
    // exactly one line. The salt is random, so equal passwords give different lines.
    std::string Hash = RunCapture({"/usr/bin/openssl", "passwd", "-apr1", APassword});
    while (!Hash.empty() && (Hash.back() == '\n' || Hash.back() == '\r')) Hash.pop_back();
    return AUser + ":" + Hash + "\n";
}

std::string RunCapture(const std::vector<std::string>& AArgv) {
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    std::vector<char*> Argv;
    for (const std::string& A : AArgv) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    pid_t Pid = -1;
    // posix_spawn returns the error number itself, hence strerror(Error) below instead of errno.
    int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    // While the parent held its own write end open, read would never report end of file.
    close(Pipe[1]);
    if (Error != 0) {
        close(Pipe[0]);
        throw std::runtime_error("cannot run " + AArgv[0] + ": " + strerror(Error));
    }
    std::string Out;
    // One deadline covers both the reading and the wait for the exit. Output is drained first,
    // because a child that fills the pipe would block and never exit.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int Left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count());
        pollfd P{Pipe[0], POLLIN, 0};
        if (Left <= 0 || poll(&P, 1, Left) <= 0) break;
        char Buffer[4096];
        ssize_t N = read(Pipe[0], Buffer, sizeof(Buffer));
        if (N <= 0) break;
        Out.append(Buffer, static_cast<size_t>(N));
    }
    close(Pipe[0]);
    int Status = -1;
    while (waitpid(Pid, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= Deadline) {
            Terminate(Pid, SIGKILL, std::chrono::milliseconds(0));
            throw std::runtime_error(AArgv[0] + " did not finish");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Death by a signal counts as failure just like a non-zero exit code.
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) throw std::runtime_error(AArgv[0] + " failed");
    return Out;
}

// A missing or unreadable file yields an empty string and no exception; FileExists tells a missing
// file from an empty one.
std::string ReadFile(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

void WriteFile(const std::string& APath, const std::string& AContent) {
    std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
    Out << AContent;
    if (!Out) throw std::runtime_error("cannot write " + APath);
}

bool FileExists(const std::string& APath) { return access(APath.c_str(), F_OK) == 0; }

}  // namespace peers::detail

namespace peers {

TClosedPort::TClosedPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) throw std::runtime_error("socket failed: " + std::string(strerror(errno)));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    // No SO_REUSEADDR: with it, a server that sets it too (nginx does) could still bind the port.
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        close(FSocket);
        throw std::runtime_error("cannot bind a loopback port");
    }
    FPort = ntohs(Address.sin_port);
}

TClosedPort::~TClosedPort() { close(FSocket); }

std::string TClosedPort::Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

}  // namespace peers
