#include "ssh/server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <thread>

#include "platform/signals.h"
#include "platform/socket.h"
#include "ssh/connection.h"
#include "ssh/host_key.h"

namespace orvel::ssh {

namespace {
constexpr int kListenBacklog = 4096;  // the system caps it at somaxconn
}  // namespace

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

// Owns the listening socket, the libssh bind and the served connections, each on a thread of
// the executor's own (libssh ties a session to one thread for its whole life).
// Thread safety: the accept thread alone accepts and starts connections; conns_ is guarded by
// mu_ because Close (another thread) stops them.
class SshServer::Impl {
 public:
  Impl(std::shared_ptr<Logger> log, platform::Socket listener, int port, ssh_bind bind,
       Executor& executor)
      : log_(std::move(log)),
        listener_(std::move(listener)),
        port_(port),
        bind_(bind),
        executor_(executor) {}
  ~Impl() { (void)Close(); }

  Status Start() {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    Status st = executor_.StartThread([this] {
      AcceptLoop();
      threadEnded();
    });
    if (!st) {
      std::lock_guard lock(mu_);
      --running_;
      accepting_ = false;
    }
    return st;
  }

  Status Close() {
    if (closed_.exchange(true)) return Ok();
    listener_.Shutdown();  // the blocked accept fails
    std::unique_lock lock(mu_);
    // Once the accept loop has ended no connection is added.
    ended_cv_.wait(lock, [this] { return !accepting_; });
    for (auto& s : conns_) s.conn->Stop();
    ended_cv_.wait(lock, [this] { return running_ == 0; });
    conns_.clear();
    lock.unlock();
    listener_.Close();
    ssh_bind_free(bind_);
    bind_ = nullptr;
    return Ok();
  }

  int port() const { return port_; }
  std::shared_ptr<PeerGate> peers() const { return peers_; }

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
  };

  void threadEnded() {
    std::lock_guard lock(mu_);
    --running_;
    ended_cv_.notify_all();
  }

  void AcceptLoop() {
    acceptConnections();
    std::lock_guard lock(mu_);
    accepting_ = false;
    ended_cv_.notify_all();
  }

  void acceptConnections() {
    while (!closed_) {
      auto accepted = platform::Accept(listener_);
      if (closed_) return;
      if (!accepted) {
        const int err = accepted.error().sys_errno();
        if (err == EAGAIN) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors: wait a little instead of spinning on the same error.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        log_->Error("ssh server failed", {{"error", accepted.error()}});
        return;
      }
      serve(std::move(accepted->socket), accepted->peer);
    }
  }

  void serve(platform::Socket sock, const platform::Endpoint& peer) {
    std::string remote = peer.ToString();
    // Only the bridge may talk to this server: it registers each connection's source port
    // before dialing. Anything else is closed before libssh sends a byte.
    if (!peer.loopback_v4 || !peers_->Admit(peer.port)) {
      log_->Warn("ssh connection rejected: not opened by the bridge", {{"remote", remote}});
      return;
    }
    ssh_session session = ssh_new();
    if (session == nullptr) {
      log_->Error("ssh connection failed", {{"remote", remote}, {"error", "out of memory"}});
      return;
    }
    if (ssh_bind_accept_fd(bind_, session, sock.Fd()) != SSH_OK) {
      log_->Error("ssh connection failed",
                  {{"remote", remote}, {"error", std::string(ssh_get_error(bind_))}});
      ssh_free(session);
      return;
    }
    sock.Release();  // the session owns the descriptor now
    Slot slot;
    slot.conn = std::make_unique<Connection>(session, log_, remote);
    Connection* conn = slot.conn.get();
    std::lock_guard lock(mu_);
    ++running_;
    Status started = executor_.StartThread([this, conn] {
      conn->Run();
      release(conn);
      threadEnded();
    });
    if (!started) {
      --running_;
      // Dropping the connection frees its session, which closes the socket: the peer sees EOF.
      log_->Warn("ssh connection refused", {{"remote", remote}, {"error", started.error()}});
      return;
    }
    conns_.push_back(std::move(slot));
  }

  // Frees a connection whose thread is done with it, at once: what it still holds (its wakeup
  // descriptor, buffers) must not wait for another connection to come in.
  void release(Connection* conn) {
    std::list<Slot> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->conn.get() == conn) {
          finished.splice(finished.end(), conns_, it);
          break;
        }
      }
    }
    // Freed here, outside the lock: Close may be stopping the others.
  }

  std::shared_ptr<Logger> log_;
  platform::Socket listener_;
  int port_;
  ssh_bind bind_;
  std::shared_ptr<PeerGate> peers_ = std::make_shared<PeerGate>();
  Executor& executor_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable ended_cv_;  // a thread of ours ended, or the accept loop did
  std::list<Slot> conns_;             // guarded by mu_
  int running_ = 0;                   // threads started and not yet ended; guarded by mu_
  bool accepting_ = true;             // guarded by mu_
};

SshServer::SshServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshServer::~SshServer() { (void)Close(); }

Result<std::unique_ptr<SshServer>> SshServer::NewSshServer(std::shared_ptr<Logger> log,
                                                           const std::string& host_key_path,
                                                           Executor& executor) {
  static std::once_flag init_once;
  std::call_once(init_once, [] {
    ssh_init();
    // Writes to a child that has gone or a peer that has closed must fail, not kill us.
    platform::IgnoreBrokenPipe();
  });

  auto key = LoadOrGenerateHostKey(host_key_path);
  if (!key) return Fail(key.error());

  // libssh's own listener has a backlog of 10; many clients at once overflow it.
  auto listener = platform::ListenLoopback(kListenBacklog);
  if (!listener) return Fail(Wrap("listen ssh", listener.error()));
  auto bound = listener->LocalEndpoint();
  if (!bound) return Fail(Wrap("listen ssh", bound.error()));
  const int port = bound->port;

  ssh_bind bind = ssh_bind_new();
  if (bind == nullptr) return Fail(Wrap("listen ssh", Errorf("cannot create ssh bind")));
  // The system-wide libssh server configuration must not change what this server offers.
  bool process_config = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
    Error err = Errorf("{}", ssh_get_error(bind));
    ssh_bind_free(bind);
    return Fail(Wrap("parse host key", err));
  }
  key->release();  // the bind owns the key now

  auto impl = std::make_unique<Impl>(log, std::move(*listener), port, bind, executor);
  if (auto st = impl->Start(); !st) return Fail(Wrap("listen ssh", st.error()));
  log->Info("ssh server started", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  return std::unique_ptr<SshServer>(new SshServer(std::move(impl)));
}

int SshServer::Port() const { return impl_->port(); }

std::shared_ptr<PeerGate> SshServer::Peers() const { return impl_->peers(); }

Status SshServer::Close() {
  if (!impl_) return Ok();
  return impl_->Close();
}

}  // namespace orvel::ssh
