#pragma once
// The daemon's service record: the connection's situation under its lock, and the handlers
// that the request loop calls, one per command.

#include <chrono>
#include <mutex>
#include <string>

#include "protocolo/protocolo.hpp"

namespace tangerinad {

// Paths fixed for the whole run.
inline const std::string caminhoConexao = "/etc/tangerina/conexao.json";  // the stored connection
inline const std::string caminhoChave = "/etc/tangerina/privada.key";     // the WireGuard private key
inline const std::string caminhoVontade = "/run/tangerina/queria-conectado";  // the intent marker

// How long one connection may take, reading, handling and answering included.
inline constexpr std::chrono::seconds PrazoDeAtendimento{120};

class Servico {
 public:
  Servico();

  // Serves one request on an accepted connection (taking ownership of the descriptor) and
  // closes it.
  void atender(int conexao);
  // The answer for one request that was read and accepted: the command table.
  protocolo::Resposta despachar(const protocolo::Pedido& pedido);

  // Handlers of the command table; each returns a complete answer.
  protocolo::Resposta status();
  protocolo::Resposta diagnostico();
  protocolo::Resposta chavePublica();
  protocolo::Resposta conectar(const protocolo::Pedido& pedido);
  protocolo::Resposta desconectar();

  // The steps of start-up and stop that belong to the connection's life:
  // undoes what an earlier run left applied (before the socket exists),
  void recuperarSessaoAnterior();
  // reconnects when the daemon stopped while connected (its own task, beside the accept loop),
  void retomarSeEstavaConectado();
  // and takes the tunnel down before the process ends on a signal.
  void desmontarAoSair();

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
