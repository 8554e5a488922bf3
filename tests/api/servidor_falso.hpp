#pragma once
// A stand-in for the service in the test process: it records every request and answers as the
// test scripts it.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apoio/apoio.hpp"

namespace teste {

struct PedidoRecebido {
  std::string metodo;
  std::string alvo;                                    // path and query, as sent
  std::multimap<std::string, std::string> cabecalhos;  // without the server's own pseudo headers
  std::string corpo;
  int portaRemota = 0;
};

struct Resposta {
  int status = 200;
  std::string corpo;
  std::string tipo = "application/json";
  std::chrono::milliseconds espera{0};
  std::string local{};  // Location header, for redirects
};

class ServidorFalso {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  ServidorFalso(const char* certificado = nullptr, const char* chave = nullptr)
      : srv_(certificado ? std::make_unique<httplib::SSLServer>(certificado, chave)
                         : std::make_unique<httplib::Server>()),
        esquema_(certificado ? "https" : "http") {
    srv_->set_keep_alive_max_count(1000);
    auto tratar = [this](const httplib::Request& req, httplib::Response& res) {
      Resposta r;
      {
        std::lock_guard trava(mu_);
        PedidoRecebido p{req.method, req.target, {}, req.body, req.remote_port};
        for (const auto& [k, v] : req.headers) {
          if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
          p.cabecalhos.emplace(k, v);
        }
        pedidos_.push_back(std::move(p));
        r = proxima_;
      }
      if (r.espera.count() > 0) std::this_thread::sleep_for(r.espera);
      res.status = r.status;
      if (!r.local.empty()) res.set_header("Location", r.local);
      if (!r.corpo.empty()) res.set_content(r.corpo, r.tipo.c_str());
    };
    srv_->Get(".*", tratar);
    srv_->Post(".*", tratar);
    srv_->Delete(".*", tratar);
    porta_ = srv_->bind_to_any_port("127.0.0.1");
    fio_ = std::thread([this] { srv_->listen_after_bind(); });
    // stop() only works once the loop runs.
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServidorFalso() {
    srv_->stop();
    fio_.join();
  }

  std::string Url(const std::string& host = "127.0.0.1") const {
    return esquema_ + "://" + host + ":" + std::to_string(porta_);
  }
  int Porta() const { return porta_; }

  void Responder(Resposta r) {
    std::lock_guard trava(mu_);
    proxima_ = std::move(r);
  }
  std::vector<PedidoRecebido> Pedidos() {
    std::lock_guard trava(mu_);
    return pedidos_;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string esquema_;
  int porta_ = 0;
  std::thread fio_;
  std::mutex mu_;
  Resposta proxima_;
  std::vector<PedidoRecebido> pedidos_;
};

// Accepts one connection and answers it with a fixed response, keeping the request head as it
// arrived: for targets the HTTP server above refuses to parse (a second "?").
class ServidorCru {
 public:
  explicit ServidorCru(std::string resposta) : resposta_(std::move(resposta)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("servidor cru");
    }
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (cabeca_.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        cabeca_.append(buf, static_cast<std::size_t>(r));
      }
      (void)!::write(c, resposta_.data(), resposta_.size());
      ::close(c);
    });
  }
  ~ServidorCru() {
    ::shutdown(fd_, SHUT_RDWR);
    fio_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  // Only valid once the call that reached it has returned.
  std::string LinhaDePedido() const { return cabeca_.substr(0, cabeca_.find("\r\n")); }

 private:
  int fd_ = -1;
  int porta_ = 0;
  std::string resposta_;
  std::string cabeca_;
  std::thread fio_;
};

using apoio::Ambiente;

}  // namespace teste
