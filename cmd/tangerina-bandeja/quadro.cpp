#include "quadro.hpp"

#include "comum/comum.hpp"

namespace bandeja {

namespace {

std::string textoDoProblema(const std::string& codigo) {
  if (codigo == "tunel_caiu") return "o túnel caiu";
  if (codigo == "servidor_calado") return "o servidor parou de responder";
  if (codigo == "falha_ao_subir") return "não consegui subir o túnel";
  return codigo;
}

}  // namespace

std::string Quadro::Icone() const {
  if (!alcancado) return "network-vpn-disabled-symbolic";
  if (situacao == "conectado") return "network-vpn-symbolic";
  if (situacao == "conectando" || situacao == "desligando") return "network-vpn-acquiring-symbolic";
  if (situacao == "com problema" || bloqueado) return "network-vpn-no-route-symbolic";
  return "network-vpn-disconnected-symbolic";
}

std::string Quadro::Resumo() const {
  if (!alcancado) return "Tangerina: o serviço não está rodando";
  std::string texto = "Tangerina: " + comum::Visivel(situacao);
  if (!servidor.empty() && situacao != "desligado") texto += " · " + comum::Visivel(servidor);
  if (!problema.empty()) texto += " (" + comum::Visivel(textoDoProblema(problema)) + ")";
  if (bloqueado) texto += " · rede bloqueada sem túnel";
  return texto;
}

bool Quadro::PodeConectar() const {
  return alcancado && situacao != "conectado" && situacao != "conectando";
}

bool Quadro::PodeDesconectar() const {
  return alcancado && (situacao != "desligado" || bloqueado);
}

std::optional<Aviso> Acompanhamento::Receber(const protocolo::Evento& e) {
  const Quadro antes = quadro_;
  const bool primeiro = !quadro_.alcancado;
  quadro_.alcancado = true;
  if (e.Tipo == "estado" || e.Tipo == "situacao") {
    quadro_.situacao = e.Situacao;
    quadro_.servidor = e.Servidor;
    quadro_.problema = e.Problema;
  }
  if (e.Bloqueado && (e.Tipo == "estado" || e.Tipo == "bloqueio")) quadro_.bloqueado = *e.Bloqueado;
  if (primeiro) avisouPerda_ = false;
  // The whole state is no change: it comes first and after a gap, and says what is.
  if (e.Tipo == "estado") return std::nullopt;

  if (e.Tipo == "situacao" && quadro_.situacao == "com problema" && quadro_.problema != antes.problema) {
    avisouProblema_ = true;
    if (quadro_.problema == "tunel_caiu") {
      return Aviso{"A conexão caiu", "O túnel caiu e estou subindo de novo; enquanto isso nada sai fora dele."};
    }
    if (quadro_.problema == "servidor_calado") {
      return Aviso{"O servidor parou de responder", "A conexão segue protegida; aviso quando ele voltar."};
    }
    if (quadro_.problema == "falha_ao_subir") {
      return Aviso{"Não consegui conectar", "Tente de novo pelo ícone ou com \"tangerina conectar\"."};
    }
  }
  if (e.Tipo == "bloqueio" && quadro_.bloqueado && !antes.bloqueado) {
    avisouProblema_ = true;
    return Aviso{"Rede bloqueada sem túnel", "Nada sai sem a VPN. Conecte, ou desconecte para liberar a rede."};
  }
  if (e.Tipo == "situacao" && quadro_.situacao == "conectado" && avisouProblema_ &&
      (e.Movimento == "voltar" || e.Movimento == "religar" || e.Movimento == "subir")) {
    avisouProblema_ = false;
    return Aviso{"Conexão de volta", "Conectado a " + comum::Visivel(quadro_.servidor) + "."};
  }
  // Taken back by the user: nothing is wrong any more, and nothing needs saying.
  if (e.Tipo == "situacao" && quadro_.situacao == "desligado" && !quadro_.bloqueado) avisouProblema_ = false;
  return std::nullopt;
}

std::optional<Aviso> Acompanhamento::Perdido() {
  const bool estava = quadro_.alcancado;
  quadro_ = Quadro{};
  if (!estava || avisouPerda_) return std::nullopt;
  avisouPerda_ = true;
  return Aviso{"O serviço do Tangerina parou", "Sem ele a VPN não funciona; volto a acompanhar quando ele voltar."};
}

bool LimiteDeAvisos::Pode(const Aviso& aviso, Relogio::time_point agora) {
  if (ultimo_ && agora - *ultimo_ < entre_) return false;
  if (auto it = vistos_.find(aviso.titulo); it != vistos_.end() && agora - it->second < porTitulo_) return false;
  ultimo_ = agora;
  vistos_[aviso.titulo] = agora;
  return true;
}

}  // namespace bandeja
