/*
 * Turns the arguments into one command and an exit code: 0 for success or help, 1 when the command
 * fails, 2 when its name is unknown. The scan comes first, and its results go into the shared
 * modoJson and pedidoServidor before the command runs, because the output functions and reportar
 * read modoJson.
 */
#include <fmt/format.h>

#include "comandos.hpp"

namespace tangerina {

Varredura varrer(const std::vector<std::string>& args) {
  Varredura v;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (const Opcao* o = acharOpcao(a)) {
      switch (o->efeito) {
        case Efeito::Ajuda: v.ajuda = true; return v;
        case Efeito::Json: v.json = true; break;
        case Efeito::Servidor:
          // The value is taken whatever it looks like, so "--servidor ajuda" names a server.
          if (i + 1 < args.size()) v.servidor = args[++i];
          break;
      }
    } else if (v.comando.empty() && !a.empty() && a[0] != '-') {
      // The first bare word is the command; in "status sair" the second word changes nothing.
      v.comando = a;
    }
  }
  return v;
}

int principal(const std::vector<std::string>& args) {
  Varredura v = varrer(args);
  if (v.ajuda || v.comando.empty()) {
    (void)escreverSaida(textoDeAjuda());
    return 0;
  }
  modoJson = v.json;
  pedidoServidor = v.servidor;

  const Contexto contexto{std::chrono::steady_clock::now() + std::chrono::seconds(120), pedidoServidor};
  const Comando* comando = acharComando(v.comando);
  if (comando == nullptr) {
    escreverErro(fmt::format("Não conheço o comando {}.\n\n", comum::citar(v.comando)));
    (void)escreverSaida(textoDeAjuda());
    return 2;
  }
  if (auto r = comando->executar(contexto); !r) {
    reportar(r.error());
    return 1;
  }
  return 0;
}

}  // namespace tangerina
