// eco-origem: answers every GET with the caller's source address and a line break. Run on the
// far side of the tunnel, it shows whether traffic really left through the tunnel (the tunnel
// address) or around it (the home address).
//
// Usage: eco-origem ENDERECO PORTA [ARQUIVO_PRONTO]
// ARQUIVO_PRONTO, when given, is written once the socket listens, so scripts wait for it
// instead of sleeping.

#include <httplib.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "comum/comum.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "uso: eco-origem ENDERECO PORTA [ARQUIVO_PRONTO]\n");
    return 2;
  }
  std::string endereco = argv[1];
  int porta = std::atoi(argv[2]);
  if (porta <= 0 || porta > 65535) {
    std::fprintf(stderr, "eco-origem: porta inválida %s\n", comum::citar(argv[2]).c_str());
    return 2;
  }

  // SIGTERM and SIGINT are taken by one thread with sigwait, so stopping the server never
  // runs inside a signal handler.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  httplib::Server servidor;
  servidor.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  if (!servidor.bind_to_port(endereco, porta)) {
    std::fprintf(stderr, "eco-origem: não consegui escutar em %s:%d\n", endereco.c_str(), porta);
    return 1;
  }
  if (argc == 4) {
    if (auto r = comum::SubstituirArquivo(argv[3], "pronto\n", 0644); !r) {
      std::fprintf(stderr, "eco-origem: %s\n", r.error().Texto().c_str());
      return 1;
    }
  }
  std::thread([&] {
    int sinal = 0;
    sigwait(&sinais, &sinal);
    servidor.stop();
  }).detach();
  servidor.listen_after_bind();
  return 0;
}
