// The watcher's loop: one poll() over the netlink sockets, the inotify descriptor, the bus and the
// stop descriptor, with no time-out of its own beyond the interval asked for, so an idle machine
// never wakes it otherwise.

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vigia/interno.hpp"

namespace vigia {

namespace {

// A burst of events (a link going down takes its routes along) is gathered for this long after
// the last one, within the overall limit, and handed over as one batch.
constexpr int quietudeMs = 100;
constexpr auto juntarNoMaximo = std::chrono::milliseconds(500);

void acrescentar(std::vector<std::string>& lista, const std::string& item) {
  if (std::find(lista.begin(), lista.end(), item) == lista.end()) lista.push_back(item);
}

}  // namespace

Vigia::Estado::~Estado() {
  fecharBarramento(*this);
  if (rede != nullptr) mnl_socket_close(rede);
  if (nftables != nullptr) mnl_socket_close(nftables);
  if (inotify >= 0) ::close(inotify);
  if (parar >= 0) ::close(parar);
}

Vigia::Vigia(std::unique_ptr<Estado> estado) : e_(std::move(estado)) {}
Vigia::~Vigia() = default;

comum::Resultado<std::unique_ptr<Vigia>> Vigia::Abrir(const Opcoes& opcoes) {
  auto e = std::make_unique<Estado>();
  std::vector<std::string> avisos;
  e->parar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e->parar < 0) return comum::Falha(comum::Erro::Envolver("preparar a vigia", comum::ErroDoSistema(errno)));

  if (opcoes.Rede) {
    e->rede = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (e->rede == nullptr ||
        mnl_socket_bind(e->rede, RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE,
                        MNL_SOCKET_AUTOPID) < 0) {
      avisos.push_back(fmt::format("não consigo acompanhar as rotas e interfaces: {}", comum::ErroDoSistema(errno).Texto()));
      if (e->rede != nullptr) mnl_socket_close(e->rede);
      e->rede = nullptr;
    }
    // IPv6's rules have a group but no bit of the old bind mask.
    const int grupo = RTNLGRP_IPV6_RULE;
    if (e->rede != nullptr &&
        mnl_socket_setsockopt(e->rede, NETLINK_ADD_MEMBERSHIP, const_cast<int*>(&grupo), sizeof grupo) < 0) {
      avisos.push_back(fmt::format("não consigo acompanhar as regras de roteamento do IPv6: {}",
                                   comum::ErroDoSistema(errno).Texto()));
    }
  }

  if (!opcoes.Arquivos.empty()) {
    e->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (e->inotify < 0) {
      avisos.push_back(fmt::format("não consigo acompanhar arquivos: {}", comum::ErroDoSistema(errno).Texto()));
    } else {
      for (const auto& caminho : opcoes.Arquivos) {
        const std::string dir = comum::DiretorioDe(caminho);
        // A rename over the file, the usual way to replace it, only shows on its directory.
        const int w = ::inotify_add_watch(e->inotify, dir.c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR);
        if (w < 0) {
          avisos.push_back(fmt::format("não consigo acompanhar {}: {}", caminho, comum::ErroDoSistema(errno).Texto()));
          continue;
        }
        e->diretorios[w] = dir;
        e->arquivos.push_back(caminho);
      }
      if (e->arquivos.empty()) {
        ::close(e->inotify);
        e->inotify = -1;
      }
    }
  }

  if (opcoes.Tabela) {
    e->tabela = opcoes.Tabela;
    if (auto r = abrirNftables(*e); !r) {
      avisos.push_back(fmt::format("não consigo acompanhar o nftables: {}", r.error().Texto()));
    }
  }
  if (opcoes.Intervalo.count() > 0) {
    e->intervalo = opcoes.Intervalo;
    e->proximoTique = std::chrono::steady_clock::now() + opcoes.Intervalo;
  }

  if (!opcoes.NomesNoBarramento.empty()) {
    if (auto r = abrirBarramento(*e, opcoes.NomesNoBarramento); !r) {
      avisos.push_back(fmt::format("não consigo saber quando {} reinicia: {}", opcoes.NomesNoBarramento.front(),
                                   r.error().Texto()));
    }
  }

  if (!e->segueAlgo()) {
    std::string motivo = "nada a vigiar";
    for (const auto& a : avisos) motivo += "; " + a;
    return comum::Falhar(motivo);
  }
  std::unique_ptr<Vigia> v(new Vigia(std::move(e)));
  v->avisos_ = std::move(avisos);
  return v;
}

void Vigia::Parar() {
  {
    std::lock_guard trava(e_->mu);
    if (e_->parado) return;
    e_->parado = true;
  }
  e_->cv.notify_all();
  const std::uint64_t um = 1;
  (void)!::write(e_->parar, &um, sizeof um);
}

bool Vigia::Parado() const {
  std::lock_guard trava(e_->mu);
  return e_->parado;
}

void Vigia::Despertar(std::chrono::steady_clock::time_point quando) {
  {
    std::lock_guard trava(e_->mu);
    e_->despertar = quando;
  }
  // From Rodar's own thread (a reaction) the next poll() reads the time afresh; from another
  // one, a poll() already waiting must be woken to.
  if (std::this_thread::get_id() == e_->rodando) return;
  const std::uint64_t um = 1;
  (void)!::write(e_->parar, &um, sizeof um);
}

bool Vigia::lerRede(Ocorrencias& o) {
  alignas(nlmsghdr) static thread_local std::uint8_t buf[32768];
  for (;;) {
    sockaddr_nl origem{};
    socklen_t tamanho = sizeof origem;
    const ssize_t n = ::recvfrom(mnl_socket_get_fd(e_->rede), buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&origem), &tamanho);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == ENOBUFS) {
        // The kernel dropped events while we were busy: whatever changed must be read afresh.
        o.Rede = true;
        o.Roteamento = true;
        continue;
      }
      o.Avisos.push_back(fmt::format("parei de acompanhar as rotas: {}", comum::ErroDoSistema(errno).Texto()));
      mnl_socket_close(e_->rede);
      e_->rede = nullptr;
      return false;
    }
    // Only the kernel speaks on these groups; anything else is not news about the machine.
    if (tamanho != sizeof origem || origem.nl_pid != 0) continue;
    for (auto& m : Decodificar(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) {
      if (auto* enlace = std::get_if<Enlace>(&m)) {
        o.Rede = true;
        if (enlace->Removido && !enlace->Nome.empty()) acrescentar(o.EnlacesRemovidos, enlace->Nome);
      } else if (auto* rota = std::get_if<Rota>(&m)) {
        if (rota->Tabela == RT_TABLE_MAIN) {
          o.Rede = true;
        } else if (rota->Tabela != RT_TABLE_LOCAL) {
          o.Roteamento = true;
        }
      } else if (std::holds_alternative<Regra>(m)) {
        o.Roteamento = true;
      }
    }
  }
}

bool Vigia::lerArquivos(Ocorrencias& o) {
  alignas(inotify_event) std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(e_->inotify, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      o.Avisos.push_back(fmt::format("parei de acompanhar arquivos: {}", comum::ErroDoSistema(errno).Texto()));
      ::close(e_->inotify);
      e_->inotify = -1;
      return false;
    }
    std::size_t pos = 0;
    while (pos + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event ev;
      std::memcpy(&ev, buf + pos, sizeof ev);
      const std::size_t inteiro = sizeof(inotify_event) + ev.len;
      if (pos + inteiro > static_cast<std::size_t>(n)) break;
      const char* nome = reinterpret_cast<const char*>(buf + pos + sizeof(inotify_event));
      pos += inteiro;
      if (ev.mask & IN_Q_OVERFLOW) {
        for (const auto& a : e_->arquivos) acrescentar(o.Arquivos, a);
        continue;
      }
      auto dir = e_->diretorios.find(ev.wd);
      if (dir == e_->diretorios.end() || ev.len == 0) continue;
      const std::string caminho =
          (dir->second == "/" ? "" : dir->second) + "/" + std::string(nome, ::strnlen(nome, ev.len));
      if (std::find(e_->arquivos.begin(), e_->arquivos.end(), caminho) == e_->arquivos.end()) continue;
      // A file just created is still empty; its writer's close says when it is whole. A link
      // is whole the moment it exists.
      if ((ev.mask & IN_CREATE) && !comum::EhLink(caminho)) continue;
      acrescentar(o.Arquivos, caminho);
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> Vigia::proximoDespertar() const {
  std::lock_guard trava(e_->mu);
  return e_->despertar;
}

bool Vigia::tomarDespertar(std::chrono::steady_clock::time_point agora) {
  std::lock_guard trava(e_->mu);
  if (!e_->despertar || agora < *e_->despertar) return false;
  e_->despertar.reset();
  return true;
}

void Vigia::Rodar(const std::function<bool(const Ocorrencias&)>& ao) {
  e_->rodando = std::this_thread::get_id();
  enum class Resultado { Parado, Novidade, Nada };
  // One poll() over everything open; `ms` -1 waits for as long as it takes.
  const auto esperar = [this](Ocorrencias& o, int ms) {
    pollfd fds[5];
    int n = 0;
    fds[n++] = {e_->parar, POLLIN, 0};
    const int iRede = e_->rede != nullptr ? n : -1;
    if (iRede >= 0) fds[n++] = {mnl_socket_get_fd(e_->rede), POLLIN, 0};
    const int iArquivos = e_->inotify >= 0 ? n : -1;
    if (iArquivos >= 0) fds[n++] = {e_->inotify, POLLIN, 0};
    const int iNftables = e_->nftables != nullptr ? n : -1;
    if (iNftables >= 0) fds[n++] = {mnl_socket_get_fd(e_->nftables), POLLIN, 0};
    const int iBarramento = e_->barramento != nullptr ? n : -1;
    if (iBarramento >= 0) {
      const int eventos = sd_bus_get_events(e_->barramento);
      fds[n++] = {sd_bus_get_fd(e_->barramento), static_cast<short>(eventos > 0 ? eventos : POLLIN), 0};
      // The bus may need to be serviced at a given time (a pending reply); never otherwise.
      std::uint64_t quando = 0;
      if (sd_bus_get_timeout(e_->barramento, &quando) >= 0 && quando != UINT64_MAX) {
        timespec agora{};
        ::clock_gettime(CLOCK_MONOTONIC, &agora);
        const std::uint64_t agoraUs =
            static_cast<std::uint64_t>(agora.tv_sec) * 1000000u + static_cast<std::uint64_t>(agora.tv_nsec) / 1000u;
        const int falta = quando <= agoraUs ? 0 : static_cast<int>(std::min<std::uint64_t>((quando - agoraUs + 999) / 1000, 60000));
        ms = ms < 0 ? falta : std::min(ms, falta);
      }
    }
    if (e_->intervalo.count() > 0) {
      const auto falta = std::chrono::ceil<std::chrono::milliseconds>(e_->proximoTique - std::chrono::steady_clock::now());
      const int faltaMs = static_cast<int>(std::clamp<std::int64_t>(falta.count(), 0, 60000));
      ms = ms < 0 ? faltaMs : std::min(ms, faltaMs);
    }
    if (const auto despertar = proximoDespertar()) {
      const auto falta = std::chrono::ceil<std::chrono::milliseconds>(*despertar - std::chrono::steady_clock::now());
      const int faltaMs = static_cast<int>(std::clamp<std::int64_t>(falta.count(), 0, 60000));
      ms = ms < 0 ? faltaMs : std::min(ms, faltaMs);
    }
    int r;
    do {
      r = ::poll(fds, static_cast<nfds_t>(n), ms);
    } while (r < 0 && errno == EINTR);
    if (Parado()) return Resultado::Parado;
    if (fds[0].revents & POLLIN) {
      // Not stopped: a wake-up was asked for.
      std::uint64_t lido = 0;
      (void)!::read(e_->parar, &lido, sizeof lido);
    }
    const Ocorrencias antes = o;
    if (e_->intervalo.count() > 0 && std::chrono::steady_clock::now() >= e_->proximoTique) {
      o.Tique = true;
      e_->proximoTique = std::chrono::steady_clock::now() + e_->intervalo;
    }
    if (tomarDespertar(std::chrono::steady_clock::now())) o.Despertado = true;
    const bool hora = o.Tique != antes.Tique || o.Despertado != antes.Despertado;
    if (r <= 0 && iBarramento < 0) return hora ? Resultado::Novidade : Resultado::Nada;
    if (iRede >= 0 && fds[iRede].revents != 0) lerRede(o);
    if (iArquivos >= 0 && fds[iArquivos].revents != 0) lerArquivos(o);
    if (iNftables >= 0 && fds[iNftables].revents != 0) lerNftables(o);
    if (iBarramento >= 0) lerBarramento(o);
    const bool mudou = o.Rede != antes.Rede || o.Roteamento != antes.Roteamento || o.EnlacesRemovidos != antes.EnlacesRemovidos ||
                       o.Arquivos != antes.Arquivos || o.NomesQueVoltaram != antes.NomesQueVoltaram ||
                       o.Avisos != antes.Avisos || o.MudancasNaTabela != antes.MudancasNaTabela ||
                       o.TabelaIncerta != antes.TabelaIncerta || hora;
    // A burst keeps being gathered while anything at all arrives, even news already noted.
    const bool chegou = r > 0;
    return mudou || chegou ? Resultado::Novidade : Resultado::Nada;
  };

  for (;;) {
    Ocorrencias o;
    if (esperar(o, -1) == Resultado::Parado) return;
    // Nothing to gather after a tick alone, nor after a whole transaction on the table: each
    // moment of waiting is a moment another program's rules stand without ours.
    const auto pronta = [&] {
      const bool soTique = (o.Tique || o.Despertado) && !o.Rede && o.Arquivos.empty() && o.NomesQueVoltaram.empty() && o.Avisos.empty() &&
                           o.MudancasNaTabela.empty() && !o.TabelaIncerta;
      const bool transacaoInteira = (!o.MudancasNaTabela.empty() || o.TabelaIncerta) && !e_->transacaoAberta;
      return soTique || transacaoInteira;
    };
    const auto limite = std::chrono::steady_clock::now() + juntarNoMaximo;
    while (!pronta() && std::chrono::steady_clock::now() < limite) {
      const auto r = esperar(o, quietudeMs);
      if (r == Resultado::Parado) return;
      if (r == Resultado::Nada) break;
    }
    if (!e_->segueAlgo()) {
      // Everything stopped working; say so once and end instead of spinning.
      if (!o.Vazia()) (void)ao(o);
      return;
    }
    if (!o.Vazia() && !ao(o)) return;
  }
}

}  // namespace vigia
