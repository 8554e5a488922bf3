// The "servico" command: which service the blocked policy lets our client reach and, while the
// machine is blocked with no tunnel, the addresses it lets through. No other program's lookup
// gets out then, so the client must call the service at exactly these addresses.

#include "servico.hpp"

namespace tangerinad {

protocolo::Resposta Servico::servicoDaApi() {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.Api = apiLiberada().Url;
  if (auto bloqueado = bloqueioSemTunel()) {
    for (const comum::Endereco& e : bloqueado->servico) r.Enderecos.push_back(e.texto);
  }
  return r;
}

}  // namespace tangerinad
