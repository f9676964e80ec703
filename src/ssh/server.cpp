#include "ssh/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <system_error>
#include <thread>

#include "ssh/connection.h"
#include "ssh/host_key.h"

namespace orvel::ssh {

void PeerGate::Allow(std::uint16_t port) {
  std::lock_guard lock(mu_);
  ports_.insert(port);
}

void PeerGate::Revoke(std::uint16_t port) {
  std::lock_guard lock(mu_);
  ports_.erase(port);
}

bool PeerGate::Admit(std::uint16_t port) {
  std::lock_guard lock(mu_);
  return ports_.erase(port) > 0;
}

// Owns the listening socket, the libssh bind and one thread per served connection.
// Thread safety: the accept thread alone accepts and starts connections; conns_ is guarded by
// mu_ because Close (another thread) stops them.
class SSHServer::Impl {
 public:
  Impl(std::shared_ptr<Logger> log, int listen_fd, int port, ssh_bind bind)
      : log_(std::move(log)), listen_fd_(listen_fd), port_(port), bind_(bind) {}
  ~Impl() { (void)Close(); }

  void Start() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  Status Close() {
    if (closed_.exchange(true)) return Ok();
    if (wake_[1] >= 0) {
      char c = 1;
      ssize_t ignored = write(wake_[1], &c, 1);
      (void)ignored;
    }
    shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Slot> slots;
    {
      std::lock_guard lock(mu_);
      slots.swap(conns_);
    }
    for (auto& s : slots) s.conn->Stop();
    for (auto& s : slots) {
      if (s.thread.joinable()) s.thread.join();
    }
    close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    ssh_bind_free(bind_);
    bind_ = nullptr;
    return Ok();
  }

  int port() const { return port_; }
  std::shared_ptr<PeerGate> peers() const { return peers_; }

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop() {
    while (!closed_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (closed_) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        log_->Error("ssh server failed", {{"error", SysError("poll", errno)}});
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (closed_) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: wait a little instead of spinning on the same error.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        log_->Error("ssh server failed", {{"error", SysError("accept", errno)}});
        return;
      }
      reapFinished();
      serve(fd, peer);
    }
  }

  void serve(int fd, const sockaddr_in& peer) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::uint16_t peer_port = ntohs(peer.sin_port);
    std::string remote = std::string(ip) + ":" + std::to_string(peer_port);
    // Only the bridge may talk to this server: it registers each connection's source port
    // before dialing. Anything else is closed before libssh sends a byte.
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        !peers_->Admit(peer_port)) {
      log_->Warn("ssh connection rejected: not opened by the bridge", {{"remote", remote}});
      close(fd);
      return;
    }
    ssh_session session = ssh_new();
    if (session == nullptr) {
      log_->Error("ssh connection failed", {{"remote", remote}, {"error", "out of memory"}});
      close(fd);
      return;
    }
    if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
      log_->Error("ssh connection failed",
                  {{"remote", remote}, {"error", std::string(ssh_get_error(bind_))}});
      ssh_free(session);
      close(fd);
      return;
    }
    Slot slot;
    slot.conn = std::make_unique<Connection>(session, log_, remote);
    slot.done = std::make_shared<std::atomic<bool>>(false);
    Connection* conn = slot.conn.get();
    auto done = slot.done;
    std::lock_guard lock(mu_);
    try {
      slot.thread = std::thread([conn, done] {
        conn->Run();
        *done = true;
      });
    } catch (const std::system_error& e) {
      // Dropping the connection frees its session, which closes the socket: the peer sees EOF.
      log_->Error("ssh connection failed",
                  {{"remote", remote}, {"error", SysError("start thread", e.code().value())}});
      return;
    }
    conns_.push_back(std::move(slot));
  }

  void reapFinished() {
    std::list<Slot> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (*it->done) {
          finished.splice(finished.end(), conns_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : finished) s.thread.join();
  }

  std::shared_ptr<Logger> log_;
  int listen_fd_;
  int port_;
  ssh_bind bind_;
  std::shared_ptr<PeerGate> peers_ = std::make_shared<PeerGate>();
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<Slot> conns_;  // guarded by mu_
};

namespace {

Result<std::pair<int, int>> listenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return Fail(SysError("bind", err));
  }
  // libssh's own listener has a backlog of 10; many clients at once overflow it.
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Fail(SysError("listen", err));
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return Fail(SysError("getsockname", err));
  }
  return std::pair<int, int>{fd, ntohs(addr.sin_port)};
}

}  // namespace

SSHServer::SSHServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SSHServer::~SSHServer() { (void)Close(); }

Result<std::unique_ptr<SSHServer>> SSHServer::NewSSHServer(std::shared_ptr<Logger> log,
                                                           const std::string& host_key_path) {
  static std::once_flag init_once;
  std::call_once(init_once, [] {
    ssh_init();
    // Writes to a child that has gone or a peer that has closed must fail, not kill us.
    signal(SIGPIPE, SIG_IGN);
  });

  auto key = LoadOrGenerateHostKey(host_key_path);
  if (!key) return Fail(key.error());

  auto listener = listenLoopback();
  if (!listener) return Fail(Wrap("listen ssh", listener.error()));
  auto [fd, port] = *listener;

  ssh_bind bind = ssh_bind_new();
  if (bind == nullptr) {
    close(fd);
    return Fail(Wrap("listen ssh", Errorf("cannot create ssh bind")));
  }
  // The system-wide libssh server configuration must not change what this server offers.
  bool process_config = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
    Error err = Errorf("{}", ssh_get_error(bind));
    ssh_bind_free(bind);
    close(fd);
    return Fail(Wrap("parse host key", err));
  }
  key->release();  // the bind owns the key now

  auto impl = std::make_unique<Impl>(log, fd, port, bind);
  impl->Start();
  log->Info("ssh server started", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  return std::unique_ptr<SSHServer>(new SSHServer(std::move(impl)));
}

int SSHServer::Port() const { return impl_->port(); }

std::shared_ptr<PeerGate> SSHServer::Peers() const { return impl_->peers(); }

Status SSHServer::Close() {
  if (!impl_) return Ok();
  return impl_->Close();
}

}  // namespace orvel::ssh
