#include <fmt/format.h>

#include "cliente.hpp"

namespace tangerina {

Varredura varrer(const std::vector<std::string>& args) {
  Varredura v;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "--ajuda" || a == "ajuda") {
      v.ajuda = true;
      return v;
    }
    if (a == "--json") {
      v.json = true;
    } else if (a == "--servidor") {
      // The value is taken whatever it looks like, so "--servidor ajuda" names a server.
      if (i + 1 < args.size()) v.servidor = args[++i];
    } else if (v.comando.empty() && !a.empty() && a[0] != '-') {
      v.comando = a;
    }
  }
  return v;
}

int Principal(const std::vector<std::string>& args) {
  Varredura v = varrer(args);
  if (v.ajuda || v.comando.empty()) {
    (void)escreverSaida(textoDeAjuda);
    return 0;
  }
  modoJson = v.json;
  pedidoServidor = v.servidor;

  const api::Prazo prazo = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  comum::Resultado<void> r;
  const std::string& c = v.comando;
  if (c == "entrar") {
    r = entrar(prazo);
  } else if (c == "sair") {
    r = sair(prazo);
  } else if (c == "conectar") {
    r = conectar(prazo, pedidoServidor);
  } else if (c == "servidores") {
    r = servidores(prazo);
  } else if (c == "status") {
    r = status();
  } else if (c == "desconectar") {
    r = desconectar();
  } else {
    escreverErro(fmt::format("Não conheço o comando {}.\n\n", comum::citar(c)));
    (void)escreverSaida(textoDeAjuda);
    return 2;
  }
  if (!r) {
    reportar(r.error());
    return 1;
  }
  return 0;
}

}  // namespace tangerina
