// carga: opens N concurrent connections to a running tangerinad, each sending one request
// after another (one request per connection, as the protocol wants), and reports round
// trips per second and the daemon's memory.
//
//   carga [-socket CAMINHO] [-clientes N] [-segundos S] [-comando C] [-pid PID]
//
// -comando picks the request ("status", "diagnostico", or any text: an unknown command
// measures the request loop alone). With -pid the daemon's resident memory is read from
// /proc/PID/status before and after the run (VmRSS, VmHWM).

#include <sys/resource.h>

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
};

[[noreturn]] void uso() {
  std::fprintf(stderr, "uso: carga [-socket CAMINHO] [-clientes N] [-segundos S] [-comando C] [-pid PID]\n");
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
    } else {
      uso();
    }
  }
  if (o.clientes < 1 || o.segundos <= 0) uso();
  return o;
}

// A field of /proc/PID/status, in KiB; -1 when unreadable.
long memoria(long pid, const std::string& campo) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.rfind(campo + ":", 0) == 0) return std::atol(linha.c_str() + campo.size() + 1);
  }
  return -1;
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
