// The text of each command and situation on the wire. The switches have no default, so a value
// added to an enumeration without its text does not compile.

#include "protocolo/protocolo.hpp"

namespace protocolo {

std::string Texto(Comando comando) {
  switch (comando) {
    case Comando::Status: return "status";
    case Comando::Diagnostico: return "diagnostico";
    case Comando::Chave: return "chave";
    case Comando::Conectar: return "conectar";
    case Comando::Desconectar: return "desconectar";
    case Comando::Servico: return "servico";
    case Comando::Fora: return "fora";
  }
  return {};
}

std::optional<Comando> ComandoDoTexto(std::string_view texto) {
  for (Comando c : {Comando::Status, Comando::Diagnostico, Comando::Chave, Comando::Conectar, Comando::Desconectar,
                    Comando::Servico, Comando::Fora}) {
    if (texto == Texto(c)) return c;
  }
  return std::nullopt;
}

std::string Texto(Situacao situacao) {
  switch (situacao) {
    case Situacao::Desligado: return "desligado";
    case Situacao::Conectando: return "conectando";
    case Situacao::Conectado: return "conectado";
    case Situacao::Desligando: return "desligando";
    case Situacao::ComProblema: return "com problema";
  }
  return {};
}

std::optional<Situacao> SituacaoDoTexto(std::string_view texto) {
  for (Situacao s :
       {Situacao::Desligado, Situacao::Conectando, Situacao::Conectado, Situacao::Desligando, Situacao::ComProblema}) {
    if (texto == Texto(s)) return s;
  }
  return std::nullopt;
}

}  // namespace protocolo
