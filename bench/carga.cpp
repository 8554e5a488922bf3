// carga: opens N concurrent connections to a running tangerinad, each sending one request
// after another (one request per connection, as the protocol wants), and reports round
// trips per second and the daemon's memory.
//
//   carga [-socket CAMINHO] [-clientes N] [-segundos S] [-comando C] [-pid PID]
//   carga -ociosas N [-amostras M] [-socket CAMINHO] [-pid PID]
//
// -comando picks the request ("status", "diagnostico", or any text: an unknown command
// measures the request loop alone). With -pid the daemon's resident memory is read from
// /proc/PID/status before and after the run (VmRSS, VmHWM).
//
// -ociosas opens N connections that never send a byte and holds them, then times M requests
// ("status" unless -comando says otherwise) one after another while they are held, and
// reports the median and the slowest, with the daemon's memory and thread count (-pid).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apoio/memoria.hpp"
#include "comum/caminhos.hpp"
#include "protocolo/protocolo.hpp"

namespace {

struct Opcoes {
  std::string socket = comum::Caminhos{}.Socket;
  int clientes = 32;
  double segundos = 5;
  std::string comando = "bench";
  long pid = 0;
  int ociosas = 0;
  int amostras = 20;
};

[[noreturn]] void uso() {
  std::fprintf(stderr,
               "uso: carga [-socket CAMINHO] [-clientes N] [-segundos S] [-comando C] [-pid PID]\n"
               "     carga -ociosas N [-amostras M] [-socket CAMINHO] [-comando C] [-pid PID]\n");
  std::exit(2);
}

Opcoes lerOpcoes(int argc, char** argv) {
  Opcoes o;
  for (int i = 1; i < argc; ++i) {
    const std::string nome = argv[i];
    if (i + 1 >= argc) uso();
    const std::string valor = argv[++i];
    if (nome == "-socket") {
      o.socket = valor;
    } else if (nome == "-clientes") {
      o.clientes = std::atoi(valor.c_str());
    } else if (nome == "-segundos") {
      o.segundos = std::atof(valor.c_str());
    } else if (nome == "-comando") {
      o.comando = valor;
    } else if (nome == "-pid") {
      o.pid = std::atol(valor.c_str());
    } else if (nome == "-ociosas") {
      o.ociosas = std::atoi(valor.c_str());
    } else if (nome == "-amostras") {
      o.amostras = std::atoi(valor.c_str());
    } else {
      uso();
    }
  }
  if (o.clientes < 1 || o.segundos <= 0 || o.ociosas < 0 || o.amostras < 1) uso();
  return o;
}

// A numeric field of /proc/PID/status (memory in KiB); -1 when unreadable.
long memoria(long pid, const std::string& campo) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.rfind(campo + ":", 0) == 0) return std::atol(linha.c_str() + campo.size() + 1);
  }
  return -1;
}

// One request on a new connection; false when it got no answer.
bool idaEVolta(const std::string& socket, const std::string& requisicao) {
  auto conexao = protocolo::ConexaoUnix::Conectar(socket, std::chrono::seconds(5));
  if (!conexao) return false;
  conexao->DefinirPrazo(std::chrono::steady_clock::now() + std::chrono::seconds(90));
  protocolo::LeitorBufferizado leitor(*conexao);
  return conexao->Escrever(requisicao) && protocolo::LerResposta(leitor);
}

// Holds `o.ociosas` silent connections and times requests made meanwhile.
int comOciosas(const Opcoes& o, const std::string& requisicao) {
  std::vector<protocolo::ConexaoUnix> caladas;
  caladas.reserve(static_cast<std::size_t>(o.ociosas));
  for (int i = 0; i < o.ociosas; ++i) {
    auto c = protocolo::ConexaoUnix::Conectar(o.socket, std::chrono::seconds(5));
    if (!c) {
      fmt::print(stderr, "só consegui abrir {} conexões: {}\n", i, c.error().Texto());
      return 1;
    }
    caladas.push_back(std::move(*c));
  }
  // Answered only once every silent connection before it was accepted.
  if (!idaEVolta(o.socket, requisicao)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (o.pid > 0) {
    fmt::print("daemon com {} conexões ociosas: VmRSS {} KiB, Threads {}\n", o.ociosas, memoria(o.pid, "VmRSS"),
               memoria(o.pid, "Threads"));
  }
  std::vector<double> ms;
  for (int i = 0; i < o.amostras; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!idaEVolta(o.socket, requisicao)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double mediana = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  fmt::print("{} com {} conexões ociosas ({} amostras): mediana {:.2f} ms, máximo {:.2f} ms\n",
             comum::citar(o.comando), o.ociosas, ms.size(), mediana, ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Opcoes o = lerOpcoes(argc, argv);
  rlimit limite{};
  if (::getrlimit(RLIMIT_NOFILE, &limite) == 0) {
    limite.rlim_cur = limite.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limite);
  }

  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = o.comando;
  apoio::EscritorDeMemoria linha;
  (void)protocolo::Escrever(linha, pedido);
  const std::string requisicao = linha.escrito;

  if (o.ociosas > 0) return comOciosas(o, requisicao);

  if (o.pid > 0) {
    fmt::print("daemon antes: VmRSS {} KiB, VmHWM {} KiB\n", memoria(o.pid, "VmRSS"), memoria(o.pid, "VmHWM"));
  }

  std::atomic<bool> parar{false};
  std::atomic<long> idasEVoltas{0}, falhas{0};
  std::vector<std::thread> clientes;
  for (int i = 0; i < o.clientes; ++i) {
    clientes.emplace_back([&] {
      while (!parar.load(std::memory_order_relaxed)) {
        auto conexao = protocolo::ConexaoUnix::Conectar(o.socket, std::chrono::seconds(5));
        if (!conexao) {
          falhas.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        conexao->DefinirPrazo(std::chrono::steady_clock::now() + std::chrono::seconds(90));
        protocolo::LeitorBufferizado leitor(*conexao);
        if (protocolo::Escrever(*conexao, pedido) && protocolo::LerResposta(leitor)) {
          idasEVoltas.fetch_add(1, std::memory_order_relaxed);
        } else {
          falhas.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  const auto inicio = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.segundos));
  parar = true;
  for (auto& c : clientes) c.join();
  const double decorrido = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();

  fmt::print("{} clientes, comando {}, {:.1f} s: {} idas e voltas ({:.0f}/s), {} falhas\n", o.clientes,
             comum::citar(o.comando), decorrido, idasEVoltas.load(),
             static_cast<double>(idasEVoltas.load()) / decorrido, falhas.load());
  if (o.pid > 0) {
    fmt::print("daemon depois: VmRSS {} KiB, VmHWM (pico) {} KiB\n", memoria(o.pid, "VmRSS"), memoria(o.pid, "VmHWM"));
  }
  return falhas.load() > 0 ? 1 : 0;
}
