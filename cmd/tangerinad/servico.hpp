#pragma once
// The daemon's service record: the connection's situation under its lock, and the handlers
// that the request loop calls, one per command.

#include <chrono>
#include <mutex>
#include <string>

#include "protocolo/protocolo.hpp"

namespace tangerinad {

class Servico {
 public:
  Servico();

  // Serves one request on an accepted connection and closes it.
  void atender(int conexao);

  // Handlers of the command table; each returns a complete answer.
  protocolo::Resposta status();
  protocolo::Resposta diagnostico();
  protocolo::Resposta chavePublica();
  protocolo::Resposta conectar(const protocolo::Pedido& pedido);
  protocolo::Resposta desconectar();

  // Guards situacao, desde and servidor only; never held while the machine is being changed.
  std::mutex mu;
  protocolo::Situacao situacao;
  std::chrono::steady_clock::time_point desde;
  std::string servidor;

  // Caller holds mu. "desligando" keeps the server name of the connection being taken down.
  void trocarSituacao(const protocolo::Situacao& nova, const std::string& nomeDoServidor);

  // Serialises the making of the device key, so two first "chave" requests make one key.
  std::mutex muChave;
};

}  // namespace tangerinad
