// The daemon's service and request loop with nothing on the machine behind them, for the tray's
// tests: it listens at the socket given and moves the connection's situation as standard input
// says, one word a line, through the same calls the real daemon makes, so the tray reads the
// real stream. Usage: daemon-de-ensaio SOCKET

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "escutar.hpp"
#include "laco.hpp"
#include "servico.hpp"

using tangerinad::Movimento;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s SOCKET\n", argv[0]);
    return 2;
  }
  auto ouvinte = tangerinad::escutar(argv[1]);
  if (!ouvinte) {
    std::fprintf(stderr, "%s\n", ouvinte.error().Texto().c_str());
    return 1;
  }
  static tangerinad::Servico servico;
  std::thread laco([&] { tangerinad::lacoDeAceitacao(servico, **ouvinte); });
  const std::string servidor = "São Paulo 1";
  auto mover = [&](Movimento m) { servico.trocar({.movimento = m, .servidor = servidor}); };
  for (std::string linha; std::getline(std::cin, linha);) {
    if (linha == "conectar") {
      mover(Movimento::Conectar);
      mover(Movimento::Subir);
    } else if (linha == "cair") {
      mover(Movimento::Cair);
    } else if (linha == "religar") {
      mover(Movimento::Religar);
    } else if (linha == "calar") {
      mover(Movimento::Calar);
    } else if (linha == "voltar") {
      mover(Movimento::Voltar);
    } else if (linha == "desconectar") {
      mover(Movimento::Desconectar);
      mover(Movimento::Desligar);
    } else if (linha == "bloquear" || linha == "liberar") {
      auto e = servico.estado.Travar();
      if (linha == "bloquear") {
        e->bloqueioSemTunel = bloqueio::Bloqueado{};
      } else {
        e->bloqueioSemTunel.reset();
      }
      servico.eventos.Mudou(*e);
    } else if (linha == "parar") {
      break;
    }
    std::printf("feito %s\n", linha.c_str());
    std::fflush(stdout);
  }
  servico.eventos.Encerrar(std::chrono::seconds(1));
  (*ouvinte)->Fechar();
  laco.join();
  return 0;
}
