// The "chave" command: the device's public key, made on first use.

#include "conexao_guardada.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::chavePublica() {
  comum::Resultado<std::string> chave = [this] {
    // Two first requests together must make one key, not two with the later one winning.
    std::lock_guard trava(muChave);
    return garantirChave(caminhos, maquina);
  }();
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  if (!chave) {
    // The reason stays in the log; the client gets one plain sentence.
    comum::registrar("gerar a chave do túnel: {}", chave.error().Texto());
    r.Erro = "não consegui preparar a chave deste computador";
    return r;
  }
  r.Ok = true;
  r.ChavePublica = std::move(*chave);
  return r;
}

}  // namespace tangerinad
