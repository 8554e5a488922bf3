#pragma once
// A tiny DNS server for the lookup's tests, on 127.0.0.1: UDP and TCP on one port, answering
// every A and AAAA question the way its mode says, from a thread of its own. It counts the
// questions each transport brought, so a test can tell the TCP fallback happened.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace apoio {

class Responder {
 public:
  enum class Modo {
    Responde,   // A 203.0.113.7 and AAAA 2001:db8::7
    NaoExiste,  // NXDOMAIN
    Calado,     // no answer at all
    Truncado,   // over UDP only the truncation bit, the answer over TCP
  };

  // `porta` 0: one the system picks.
  explicit Responder(Modo modo, std::uint16_t porta = 0) : modo_(modo) {
    for (int tentativa = 0; tentativa < 20 && !abrir(porta); ++tentativa) fechar();
    if (udp_ < 0) std::abort();
    if (::pipe2(parar_, O_CLOEXEC) != 0) std::abort();
    fio_ = std::thread([this] { rodar(); });
  }
  ~Responder() {
    (void)!::write(parar_[1], "x", 1);
    fio_.join();
    fechar();
    ::close(parar_[0]);
    ::close(parar_[1]);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::uint16_t Porta() const { return porta_; }
  int PerguntasPorUdp() const { return perguntasUdp_.load(); }
  int PerguntasPorTcp() const { return perguntasTcp_.load(); }

 private:
  bool abrir(std::uint16_t porta) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t n = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    // The same number for TCP; taken already, and a new pair is tried.
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sim = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
    return tcp_ >= 0 && ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 8) == 0;
  }
  void fechar() {
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    udp_ = tcp_ = -1;
  }

  // The answer to one question, or nothing when the question is no A/AAAA question or the mode
  // keeps silent.
  std::optional<std::string> responder(const std::string& q, bool porTcp) const {
    if (modo_ == Modo::Calado || q.size() < 12) return std::nullopt;
    std::size_t p = 12;
    while (p < q.size() && q[p] != 0) p += 1 + static_cast<unsigned char>(q[p]);
    if (p + 5 > q.size()) return std::nullopt;
    const std::string pergunta = q.substr(12, p + 5 - 12);
    const int tipo = (static_cast<unsigned char>(q[p + 1]) << 8) | static_cast<unsigned char>(q[p + 2]);

    std::vector<std::string> dados;
    if (modo_ == Modo::Responde || (modo_ == Modo::Truncado && porTcp)) {
      if (tipo == 1) dados.emplace_back("\xcb\x00\x71\x07", 4);
      if (tipo == 28) dados.emplace_back("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
    }
    std::uint16_t bandeiras = 0x8180;  // an answer, recursion desired and available
    if (modo_ == Modo::NaoExiste) bandeiras |= 3;
    if (modo_ == Modo::Truncado && !porTcp) bandeiras |= 0x0200;
    std::string r = q.substr(0, 2);
    r += static_cast<char>(bandeiras >> 8);
    r += static_cast<char>(bandeiras & 0xff);
    r += std::string("\0\x01\0", 3) + static_cast<char>(dados.size()) + std::string(4, '\0');
    r += pergunta;
    for (const std::string& d : dados) {
      r += std::string("\xc0\x0c\0", 3) + static_cast<char>(tipo) + std::string("\0\x01\0\0\0\x3c\0", 7) +
           static_cast<char>(d.size()) + d;
    }
    return r;
  }

  void rodar() {
    std::vector<pollfd> fds{{parar_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        char buf[4096];
        sockaddr_storage de{};
        socklen_t n = sizeof de;
        const ssize_t lido = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &n);
        if (lido > 0) {
          ++perguntasUdp_;
          if (auto r = responder(std::string(buf, static_cast<std::size_t>(lido)), false)) {
            ::sendto(udp_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&de), n);
          }
        }
      }
      if (fds[2].revents & POLLIN) {
        const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      // Each TCP message: two bytes of length, then the message; a connection may carry several.
      for (std::size_t i = 3; i < fds.size();) {
        if (fds[i].revents == 0) {
          ++i;
          continue;
        }
        unsigned char tamanho[2];
        std::string q;
        bool aberta = ::recv(fds[i].fd, tamanho, 2, MSG_WAITALL) == 2;
        if (aberta) {
          q.resize((tamanho[0] << 8) | tamanho[1]);
          aberta = ::recv(fds[i].fd, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size());
        }
        if (aberta) {
          ++perguntasTcp_;
          if (auto r = responder(q, true)) {
            std::string m{static_cast<char>(r->size() >> 8), static_cast<char>(r->size() & 0xff)};
            m += *r;
            aberta = ::send(fds[i].fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
          }
        }
        if (aberta) {
          ++i;
        } else {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (std::size_t i = 3; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  Modo modo_;
  int udp_ = -1;
  int tcp_ = -1;
  int parar_[2] = {-1, -1};
  std::uint16_t porta_ = 0;
  std::atomic<int> perguntasUdp_{0};
  std::atomic<int> perguntasTcp_{0};
  std::thread fio_;
};

}  // namespace apoio
