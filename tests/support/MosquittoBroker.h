#pragma once

// A mosquitto broker as a child process for tests of the cloud link: TLS only
// on a held port of 127.0.0.1, a password file, no anonymous clients. The
// test CA and the server certificates (for "localhost" and 127.0.0.1, and one
// for another name) are made once per process with the openssl command.
// Header-only; the broker runs as the mosquitto user when the tests run as
// root, so every file it reads is world-readable.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/LoopbackTcp.h"
#include "support/TempDir.h"

namespace VelkorTest {

// The test certificates: ca.pem signs server.pem (localhost, 127.0.0.1) and
// othername.pem (other.invalid).
class TestCertificates {
public:
    static const TestCertificates& Instance()
    {
        static const TestCertificates certificates;
        return certificates;
    }
    std::filesystem::path Ca() const { return m_dir / "ca.pem"; }
    std::filesystem::path Folder() const { return m_dir.Path(); }

private:
    TestCertificates()
    {
        ::chmod(m_dir.Path().c_str(), 0755);
        m_dir.Write("localhost.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        m_dir.Write("othername.cnf", "subjectAltName=DNS:other.invalid\n");
        const std::string d = m_dir.Path().string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 3 -subj /CN=VelkorTestCA");
        for (const std::string name : {"server", "othername"}) {
            const std::string names = name == "server" ? "localhost" : "othername";
            Run("openssl req" + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN="
                + (name == "server" ? "localhost" : "other.invalid"));
            Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d
                + "/ca.key -CAcreateserial -days 3 -out " + d + "/" + name + ".pem -extfile " + d + "/" + names
                + ".cnf");
        }
        Run("chmod 0644 " + d + "/*");
    }
    static void Run(const std::string& command)
    {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    TempDir m_dir;
};

class MosquittoBroker {
public:
    // certificate: "server" (localhost) or "othername". One user with its password.
    explicit MosquittoBroker(const std::string& user = "user", const std::string& password = "password",
                             const std::string& certificate = "server")
    {
        ::chmod(m_dir.Path().c_str(), 0755);
        const TestCertificates& certificates = TestCertificates::Instance();
        const std::string folder = certificates.Folder().string();
        const std::string passwords = (m_dir / "passwd").string();
        if (std::system(("mosquitto_passwd -b -c " + passwords + " " + user + " " + password + " >/dev/null 2>&1")
                            .c_str())
            != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        ::chmod(passwords.c_str(), 0644);
        m_config = m_dir.Write("mosquitto.conf",
                               "listener " + std::to_string(m_port.Port()) + " 127.0.0.1\n"
                                   + "cafile " + folder + "/ca.pem\n" + "certfile " + folder + "/" + certificate
                                   + ".pem\n" + "keyfile " + folder + "/" + certificate + ".key\n"
                                   + "allow_anonymous false\n" + "password_file " + passwords + "\n"
                                   + "persistence false\n" + "log_dest stderr\n");
        ::chmod(m_config.c_str(), 0644);
        Start();
    }
    ~MosquittoBroker() { Kill(SIGKILL); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int Port() const { return m_port.Port(); }
    // "ssl://localhost:<port>", the address the client under test uses.
    std::string Address() const { return "ssl://localhost:" + std::to_string(Port()); }

    // Starts the broker (again, on the same port) and waits until it accepts.
    void Start()
    {
        if (m_pid > 0)
            throw std::logic_error("broker already running");
        const std::string log = (m_dir / "mosquitto.log").string();
        const std::string config = m_config.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
                ::_exit(126);
            ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Accepts()) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("mosquitto ended at start: " + TempDir::Read(log));
            }
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("mosquitto does not accept connections");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Ends the broker with a signal and reaps it.
    void Kill(int signal = SIGKILL)
    {
        if (m_pid <= 0)
            return;
        Continue();
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    void Pause() { Send(SIGSTOP); }
    void Continue() { Send(SIGCONT); }

private:
    void Send(int signal)
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }
    bool Accepts() const
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = LoopbackAddress(m_port.Port());
        const bool ok = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(socket);
        return ok;
    }

    TempDir m_dir;
    HeldPort m_port;
    std::filesystem::path m_config;
    pid_t m_pid = -1;
};

} // namespace VelkorTest
