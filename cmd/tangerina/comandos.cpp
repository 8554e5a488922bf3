/*
 * Holds the rows of the client's command line and two linear lookups over them. Each command row
 * carries a captureless lambda that narrows the Contexto to what its command takes. Lookups return
 * pointers into static arrays, so a result stays valid for the whole run. Row order shows in the
 * help text and the completion scripts.
 */
#include "comandos.hpp"

namespace tangerina {

namespace {

constexpr Comando tabelaDeComandos[] = {
    {"entrar", "entra na sua conta, com um código enviado por e-mail",
     [](const Contexto& c) { return entrar(c.prazo); }},
    {"conectar", "liga a VPN", [](const Contexto& c) { return conectar(c.prazo, c.servidor); }},
    {"desconectar", "desliga a VPN", [](const Contexto&) { return desconectar(); }},
    {"status", "mostra como está a conexão", [](const Contexto&) { return status(); }},
    {"eventos", "mostra cada mudança da conexão na hora em que acontece", [](const Contexto&) { return eventos(); }},
    {"servidores", "lista os servidores disponíveis", [](const Contexto& c) { return servidores(c.prazo); }},
    {"sair", "sai da conta neste computador", [](const Contexto& c) { return sair(c.prazo); }},
};

// The last field must equal a command's palavra exactly, or the bash and zsh scripts never offer
// the option.
constexpr Opcao tabelaDeOpcoes[] = {
    {"--json", Efeito::Json, "devolve a resposta em JSON, para usar em script", true, ""},
    {"--ajuda", Efeito::Ajuda, "mostra esta ajuda", true, ""},
    {"--help", Efeito::Ajuda, "mostra esta ajuda", false, ""},
    {"-h", Efeito::Ajuda, "mostra esta ajuda", false, ""},
    {"ajuda", Efeito::Ajuda, "mostra esta ajuda", false, ""},
    {"--servidor", Efeito::Servidor, "escolhe o servidor pelo código, pela cidade ou pelo id", false, "conectar"},
};

constexpr std::string_view tabelaDeExemplos[] = {
    "tangerina entrar",
    "tangerina conectar",
    "tangerina conectar --servidor br3",
    "tangerina status --json",
};

}  // namespace

// constinit fills these spans before any dynamic initialisation; the header's extern gives them
// external linkage despite const.
constinit const std::span<const Comando> comandos{tabelaDeComandos};
constinit const std::span<const Opcao> opcoes{tabelaDeOpcoes};
constinit const std::span<const std::string_view> exemplos{tabelaDeExemplos};

const Comando* acharComando(std::string_view palavra) {
  for (const Comando& c : comandos) {
    if (c.palavra == palavra) return &c;
  }
  return nullptr;
}

// The whole word must match: "--servidor=br3" gives nullptr.
const Opcao* acharOpcao(std::string_view palavra) {
  for (const Opcao& o : opcoes) {
    if (o.palavra == palavra) return &o;
  }
  return nullptr;
}

}  // namespace tangerina
