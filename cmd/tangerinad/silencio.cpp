// Reading WireGuard's counters and deciding, from one reading to the next, whether the server
// went silent or came back.

#include "silencio.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include "comum/comum.hpp"
#include "status.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

namespace {

bool lerNumero(std::string_view texto, std::int64_t& valor) {
  auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  return erro == std::errc() && fim == texto.data() + texto.size() && !texto.empty() && valor >= 0;
}

// The words of the first line with `quantas` words whose numbers all read.
template <class F>
bool primeiraLinha(std::string_view saida, std::size_t quantas, F&& ler) {
  for (std::string_view linha : comum::Linhas(saida)) {
    const auto palavras = comum::Palavras(linha);
    if (palavras.size() == quantas && ler(palavras)) return true;
  }
  return false;
}

std::optional<std::string> wgShow(const Maquina& maquina, const char* o_que) {
  auto r = maquina.rodar({}, "wg", {"show", tunel::Interface, o_que}, {.descartarErroPadrao = true, .prazo = PrazoDasSondas});
  if (!r.Ok()) return std::nullopt;
  return r.saida;
}

}  // namespace

std::optional<Transferencia> LerTransferencia(std::string_view saida) {
  Transferencia t;
  const bool ok =
      primeiraLinha(saida, 3, [&](const auto& p) { return lerNumero(p[1], t.Recebido) && lerNumero(p[2], t.Enviado); });
  if (!ok) return std::nullopt;
  return t;
}

std::optional<std::int64_t> LerHandshake(std::string_view saida) {
  std::int64_t quando = 0;
  if (!primeiraLinha(saida, 2, [&](const auto& p) { return lerNumero(p[1], quando); })) return std::nullopt;
  return quando;
}

Silencio::Mudanca Silencio::Avaliar(const Transferencia& t, Instante agora,
                                    std::optional<std::chrono::seconds> idadeDoHandshake) {
  const auto anterior = ultima_;
  const auto instanteAnterior = instanteDaUltima_;
  ultima_ = t;
  instanteDaUltima_ = agora;
  // The first reading, or counters that went back (the interface was made again): nothing to
  // compare with yet.
  if (!anterior || t.Recebido < anterior->Recebido || t.Enviado < anterior->Enviado) {
    enviandoDesde_.reset();
    return Mudanca::Nenhuma;
  }
  if (t.Recebido > anterior->Recebido) {
    enviandoDesde_.reset();
    if (!calado_) return Mudanca::Nenhuma;
    calado_ = false;
    return Mudanca::Voltou;
  }
  const bool enviou = t.Enviado - anterior->Enviado > BytesDeUmKeepalive;
  // The bytes left at some moment since the previous reading: counted from then, so a silence
  // is never reported late by more than one interval.
  if (enviou && !enviandoDesde_) enviandoDesde_ = instanteAnterior;
  const bool semResposta = enviandoDesde_ && agora - *enviandoDesde_ >= SilencioTolerado;
  const bool sessaoVencida = enviou && idadeDoHandshake && *idadeDoHandshake > IdadeMaximaDoHandshake;
  if (calado_ || !(semResposta || sessaoVencida)) return Mudanca::Nenhuma;
  calado_ = true;
  return Mudanca::Calou;
}

void Silencio::NadaEnviado(Instante agora) {
  if (ultima_) instanteDaUltima_ = agora;
}

void Silencio::Recomecar() {
  ultima_.reset();
  enviandoDesde_.reset();
  calado_ = false;
}

std::optional<Transferencia> TransferenciaDoTunel(const Maquina& maquina) {
  auto saida = wgShow(maquina, "transfer");
  if (!saida) return std::nullopt;
  return LerTransferencia(*saida);
}

std::optional<std::chrono::seconds> IdadeDoHandshakeDoTunel(const Maquina& maquina) {
  auto saida = wgShow(maquina, "latest-handshakes");
  if (!saida) return std::nullopt;
  auto quando = LerHandshake(*saida);
  // Never is no age: before the first handshake the silence rule alone decides.
  if (!quando || *quando == 0) return std::nullopt;
  const auto agora =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::chrono::seconds(agora > *quando ? agora - *quando : 0);
}

std::optional<std::int64_t> EnviadoPelaInterface(const std::string& interface) {
  // The process's own network namespace, whatever /sys was mounted for.
  auto texto = comum::LerArquivo("/proc/self/net/dev");
  if (!texto) return std::nullopt;
  return LerEnviadoDaInterface(*texto, interface);
}

std::optional<std::int64_t> LerEnviadoDaInterface(std::string_view netDev, std::string_view interface) {
  for (std::string_view linha : comum::Linhas(netDev)) {
    linha = comum::Aparar(linha);
    const auto doisPontos = linha.find(':');
    if (doisPontos == std::string_view::npos || comum::Aparar(linha.substr(0, doisPontos)) != interface) continue;
    // Eight receive columns, then the bytes sent.
    const auto colunas = comum::Palavras(linha.substr(doisPontos + 1));
    std::int64_t n = 0;
    if (colunas.size() < 9 || !lerNumero(colunas[8], n)) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace tangerinad
