// The "status" command: the connection's situation, how long it has lasted, the DNS mode,
// while connected the bytes received through the tunnel, and whether the machine is blocked.

#include "status.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "servico.hpp"
#include "sistema/sistema.hpp"

namespace tangerinad {

namespace {

// A signed decimal that fills the whole word and fits in 64 bits.
bool lerInteiro(std::string_view texto, std::int64_t& valor) {
  // from_chars takes a minus sign but not a plus sign; "+-5" is no number.
  if (texto.size() > 1 && texto[0] == '+' && texto[1] != '-') texto.remove_prefix(1);
  auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  return erro == std::errc() && fim == texto.data() + texto.size() && !texto.empty();
}

}  // namespace

std::int64_t recebidoNoTunel(const Maquina& maquina) {
  // Standard error stays out: only the tool's own lines are parsed.
  auto r = maquina.rodar({}, "wg", {"show", tunel::Interface, "transfer"},
                         {.descartarErroPadrao = true, .prazo = PrazoDasSondas});
  if (!r.Ok()) return 0;
  for (std::string_view linha : comum::Linhas(comum::Aparar(r.saida))) {
    auto f = comum::Palavras(linha);
    std::int64_t recebido = 0;
    // With several peers this is the first one's count, not a sum.
    if (f.size() >= 3 && lerInteiro(f[1], recebido)) return recebido;
  }
  return 0;
}

protocolo::Resposta Servico::status() {
  // One copy of the situation, taken at once, so the answer never mixes the situation of before
  // a change with the time of after it; nothing slow runs under the lock, so answers run side
  // by side and never hold up the watch.
  protocolo::Situacao situacao{};
  std::chrono::steady_clock::time_point desde;
  protocolo::Resposta r;
  {
    auto e = estado.Travar();
    situacao = e->situacao;
    desde = e->desde;
    r.Servidor = e->servidor;
    // Present only while blocked without a tunnel, so every other answer stays as it always was.
    r.Bloqueado = e->bloqueioSemTunel.has_value();
  }
  const auto agora = std::chrono::steady_clock::now();
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.ModoDNS = sistema::Texto(maquina.modoDNS(caminhos));
  r.DesdeSegundos = std::chrono::duration_cast<std::chrono::seconds>(agora - desde).count();
  r.Situacao = protocolo::Texto(situacao);
  if (situacao == protocolo::Situacao::Conectado) r.RecebidoBytes = recebidoNoTunel(maquina);
  return r;
}

}  // namespace tangerinad
