// "eventos": follows the daemon's event stream and prints each change as it comes, until
// interrupted or until the daemon goes away.

#include <ctime>

#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

namespace {

// This limit covers only the connecting; no deadline is set for the reads that follow, as the
// stream may stay quiet for as long as nothing changes.
constexpr std::chrono::seconds limiteParaConectar{5};

// Raised by the kernel when the daemon stops; an interrupted client simply ends.
inline const comum::Erro errServicoSaiu{"o serviço do Tangerina parou; não há mais eventos"};

// Local time of day; a moment localtime_r cannot break down gives dashes of the same width, so the
// event is still printed.
std::string hora(std::int64_t quando) {
  const std::time_t t = static_cast<std::time_t>(quando);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string problema(std::string_view codigo) {
  if (codigo == "tunel_caiu") return "o túnel caiu";
  if (codigo == "servidor_calado") return "o servidor parou de responder";
  if (codigo == "falha_ao_subir") return "não consegui subir o túnel";
  // A code without a phrase here is shown as it came, so an unknown problem still reaches the
  // user; situacao makes its control characters visible.
  return std::string(codigo);
}

// Each separator is added together with its part, so an empty field leaves no trace: "conectado"
// with server "x" and no problem gives "conectado · x".
std::string situacao(const protocolo::Evento& e) {
  std::string texto = comum::Visivel(e.Situacao);
  if (!e.Servidor.empty()) texto += " · " + comum::Visivel(e.Servidor);
  if (!e.Problema.empty()) texto += ": " + comum::Visivel(problema(e.Problema));
  return texto;
}

// "mexeu ..." what.
std::string protecao(std::string_view qual) {
  if (qual == "bloqueio") return "no bloqueio de tráfego";
  if (qual == "dns") return "no DNS do túnel";
  if (qual == "rota") return "na rota para o servidor";
  if (qual == "interface") return "na interface do túnel";
  // The one branch that prints text taken from the event, hence the one that needs Visivel.
  return "em " + comum::Visivel(qual);
}

// One line of Portuguese for people; the keys it reads are those of tangerinad(8).
std::string linha(const protocolo::Evento& e) {
  std::string texto;
  if (e.Tipo == "estado") {
    texto = "agora: " + situacao(e);
    // An absent Bloqueado counts as not blocked, so the warning needs an explicit true.
    if (e.Bloqueado.value_or(false)) texto += " · rede bloqueada sem túnel";
  } else if (e.Tipo == "situacao") {
    texto = situacao(e);
    if (e.Movimento == "voltar") texto += " (o servidor voltou a responder)";
    if (e.Movimento == "religar") texto += " (o túnel subiu de novo)";
  } else if (e.Tipo == "bloqueio") {
    texto = e.Bloqueado.value_or(false) ? "rede bloqueada sem túnel" : "rede sem bloqueio";
  } else if (e.Tipo == "reparo") {
    texto = "outro programa mexeu " + protecao(e.Protecao) + "; pus de volta";
    if (!e.Quem.empty()) {
      std::string quem;
      for (const auto& q : e.Quem) quem += (quem.empty() ? "" : ", ") + comum::citar(q);
      texto += " (mexeu: " + quem + ")";
    }
  } else if (e.Tipo == "rede") {
    texto = fmt::format("a rede mudou: o túnel agora sai por {} via {}", comum::Visivel(e.Saida),
                        comum::Visivel(e.Gateway));
  } else if (e.Tipo == "ajustes") {
    texto = "ajustes relidos";
  } else if (e.Tipo == "atrasado") {
    // The daemon queues a whole state right behind this event, which is the next line the text
    // promises.
    texto = fmt::format("li devagar demais e perdi {} eventos; o estado segue na próxima linha", e.Perdidos);
  } else {
    // An unknown type is named rather than treated as an error, so the stream goes on.
    texto = "evento " + comum::citar(e.Tipo);
  }
  return hora(e.Quando) + " " + texto + "\n";
}

}  // namespace

comum::Resultado<void> eventos() {
  auto conexao = conectarAoServico(limiteParaConectar);
  if (!conexao) return comum::Falha(conexao.error());
  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = std::string(protocolo::ComandoAcompanhar);
  if (auto r = protocolo::Escrever(*conexao, pedido); !r) return comum::Falha(r.error());
  // One reader serves the whole stream: it may already hold the start of the next event, which a
  // fresh reader for each event would lose.
  protocolo::LeitorBufferizado leitor(*conexao, protocolo::TamanhoDoBuffer);
  for (;;) {
    auto evento = protocolo::LerEvento(leitor);
    if (!evento) {
      // The loop has no successful way out; even an orderly end of the stream becomes an error, so
      // the command reports it and exits with 1.
      if (comum::eh(evento.error(), protocolo::ErrFimDoFluxo)) return comum::Falha(errServicoSaiu);
      return comum::Falha(evento.error());
    }
    // A reader that went away (a closed pipe) ends the command like the daemon's end would.
    if (modoJson) {
      if (auto r = escreverSaida(comum::json::Codificar(*evento) + "\n"); !r) return r;
    } else if (auto r = escreverSaida(linha(*evento)); !r) {
      return r;
    }
  }
}

}  // namespace tangerina
