// The shells' completion scripts, written from the table of commands so that they never lag
// behind it. Each offers the command words (and "ajuda") until a command has been typed, the
// long options everywhere, the options of a command after it, and the server codes after the
// option that takes a server. Short options are left to the user.

#include <fmt/format.h>

#include "comandos.hpp"

namespace tangerina {

namespace {

// The server codes are the first column of the server table; the call needs a signed-in account
// and the network, so it gets a short limit and stays silent on failure.
constexpr std::string_view listarServidores =
    "timeout 5 tangerina servidores 2>/dev/null | tail -n +2 | awk '{print $1}'";

// Single quotes for every shell here (fish also treats a backslash inside them).
std::string aspas(std::string_view texto) {
  std::string s = "'";
  for (char c : texto) {
    if (c == '\'') {
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

std::string aspasFish(std::string_view texto) {
  std::string s = "'";
  for (char c : texto) {
    if (c == '\'' || c == '\\') s += '\\';
    s += c;
  }
  return s + "'";
}

// zsh's _describe splits "word:description" at the first unescaped colon.
std::string semDoisPontos(std::string_view texto) {
  std::string s;
  for (char c : texto) {
    if (c == ':') s += '\\';
    s += c;
  }
  return s;
}

bool completavel(const Opcao& o) {
  return o.palavra.starts_with("--");
}

// The words that are completed among the commands although they are handled as options.
std::vector<const Opcao*> palavrasDeComando() {
  std::vector<const Opcao*> v;
  for (const Opcao& o : opcoes) {
    if (!ehOpcao(o.palavra)) v.push_back(&o);
  }
  return v;
}

std::string juntar(const std::vector<std::string_view>& palavras, std::string_view separador) {
  std::string s;
  for (std::string_view p : palavras) {
    if (!s.empty()) s += separador;
    s += p;
  }
  return s;
}

std::vector<std::string_view> palavrasDosComandos() {
  std::vector<std::string_view> v;
  for (const Comando& c : comandos) v.push_back(c.palavra);
  return v;
}

// The options that only one command takes, grouped by that command in the table's order.
std::vector<std::pair<std::string_view, std::vector<const Opcao*>>> opcoesPorComando() {
  std::vector<std::pair<std::string_view, std::vector<const Opcao*>>> grupos;
  for (const Comando& c : comandos) {
    std::vector<const Opcao*> deste;
    for (const Opcao& o : opcoes) {
      if (completavel(o) && o.comando == c.palavra) deste.push_back(&o);
    }
    if (!deste.empty()) grupos.emplace_back(c.palavra, deste);
  }
  return grupos;
}

// The options after which the next word is a value, not a command or an option.
std::vector<const Opcao*> opcoesComValor() {
  std::vector<const Opcao*> v;
  for (const Opcao& o : opcoes) {
    switch (o.efeito) {
      case Efeito::Servidor: v.push_back(&o); break;
      case Efeito::Ajuda:
      case Efeito::Json: break;
    }
  }
  return v;
}

}  // namespace

std::string completarBash() {
  std::vector<std::string_view> todos = palavrasDosComandos();
  for (const Opcao* o : palavrasDeComando()) todos.push_back(o->palavra);
  std::vector<std::string_view> gerais;
  for (const Opcao& o : opcoes) {
    if (completavel(o) && o.comando.empty()) gerais.push_back(o.palavra);
  }

  std::string s = fmt::format(
      "# Completion for the tangerina command (made from the client's table of commands).\n"
      "\n"
      "_tangerina_servidores() {{\n"
      "  {}\n"
      "}}\n"
      "\n"
      "_tangerina() {{\n"
      "  local atual anterior palavra comando=\"\"\n"
      "  atual=${{COMP_WORDS[COMP_CWORD]}}\n"
      "  anterior=\"\"\n"
      "  [ \"$COMP_CWORD\" -gt 0 ] && anterior=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
      "  local comandos={}\n"
      "  local opcoes={}\n"
      "\n"
      "  for palavra in \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\"; do\n"
      "    case $palavra in\n"
      "      {}) comando=$palavra; break ;;\n"
      "    esac\n"
      "  done\n"
      "\n"
      "  case $anterior in\n",
      listarServidores, aspas(juntar(todos, " ")), aspas(juntar(gerais, " ")), juntar(palavrasDosComandos(), "|"));
  for (const Opcao* o : opcoesComValor()) {
    s += fmt::format(
        "    {})\n"
        "      COMPREPLY=($(compgen -W \"$(_tangerina_servidores)\" -- \"$atual\"))\n"
        "      return 0 ;;\n",
        o->palavra);
  }
  s += "  esac\n  case $comando in\n";
  for (const auto& [comando, deste] : opcoesPorComando()) {
    std::vector<std::string_view> palavras;
    for (const Opcao* o : deste) palavras.push_back(o->palavra);
    s += fmt::format("    {}) opcoes=\"$opcoes {}\" ;;\n", comando, juntar(palavras, " "));
  }
  s += "  esac\n"
       "  if [[ $atual == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$opcoes\" -- \"$atual\"))\n"
       "  elif [ -z \"$comando\" ]; then\n"
       "    COMPREPLY=($(compgen -W \"$comandos\" -- \"$atual\"))\n"
       "  fi\n"
       "  return 0\n"
       "}\n"
       "\n"
       "complete -F _tangerina tangerina\n";
  return s;
}

std::string completarZsh() {
  std::string s = fmt::format(
      "#compdef tangerina\n"
      "# Completion for the tangerina command (made from the client's table of commands).\n"
      "\n"
      "_tangerina_servidores() {{\n"
      "  local -a codigos\n"
      "  codigos=(${{(f)\"$({})\"}})\n"
      "  compadd -a codigos\n"
      "}}\n"
      "\n"
      "_tangerina() {{\n"
      "  local comando=\"\" palavra anterior=${{words[CURRENT-1]}}\n"
      "  local -a comandos opcoes\n"
      "  comandos=(\n",
      listarServidores);
  for (const Comando& c : comandos) {
    s += fmt::format("    {}\n", aspas(fmt::format("{}:{}", c.palavra, semDoisPontos(c.resumo))));
  }
  for (const Opcao* o : palavrasDeComando()) {
    s += fmt::format("    {}\n", aspas(fmt::format("{}:{}", o->palavra, semDoisPontos(o->resumo))));
  }
  s += "  )\n  opcoes=(\n";
  for (const Opcao& o : opcoes) {
    if (completavel(o) && o.comando.empty()) {
      s += fmt::format("    {}\n", aspas(fmt::format("{}:{}", o.palavra, semDoisPontos(o.resumo))));
    }
  }
  s += fmt::format(
      "  )\n"
      "\n"
      "  for palavra in ${{words[2,CURRENT-1]}}; do\n"
      "    case $palavra in\n"
      "      {}) comando=$palavra; break ;;\n"
      "    esac\n"
      "  done\n"
      "\n"
      "  case $anterior in\n",
      juntar(palavrasDosComandos(), "|"));
  for (const Opcao* o : opcoesComValor()) {
    s += fmt::format("    {}) _tangerina_servidores; return ;;\n", o->palavra);
  }
  s += "  esac\n  case $comando in\n";
  for (const auto& [comando, deste] : opcoesPorComando()) {
    std::string linhas;
    for (const Opcao* o : deste) {
      linhas += " " + aspas(fmt::format("{}:{}", o->palavra, semDoisPontos(o->resumo)));
    }
    s += fmt::format("    {}) opcoes+=({}) ;;\n", comando, linhas.substr(1));
  }
  s += "  esac\n"
       "  if [[ $PREFIX == -* ]]; then\n"
       "    _describe -t opcoes 'opção' opcoes\n"
       "  elif [[ -z $comando ]]; then\n"
       "    _describe -t comandos 'comando' comandos\n"
       "  fi\n"
       "}\n"
       "\n"
       "_tangerina \"$@\"\n";
  return s;
}

std::string completarFish() {
  std::string s =
      "# Completion for the tangerina command (made from the client's table of commands).\n"
      "\n"
      "complete -c tangerina -f\n";
  const std::string semComando = fmt::format("not __fish_seen_subcommand_from {}", juntar(palavrasDosComandos(), " "));
  for (const Comando& c : comandos) {
    s += fmt::format("complete -c tangerina -n {} -a {} -d {}\n", aspasFish(semComando), aspasFish(c.palavra),
                     aspasFish(c.resumo));
  }
  for (const Opcao* o : palavrasDeComando()) {
    s += fmt::format("complete -c tangerina -n {} -a {} -d {}\n", aspasFish(semComando), aspasFish(o->palavra),
                     aspasFish(o->resumo));
  }
  for (const Opcao& o : opcoes) {
    if (!completavel(o)) continue;
    std::string linha = fmt::format("complete -c tangerina -l {}", o.palavra.substr(2));
    if (!o.comando.empty()) {
      linha += fmt::format(" -n {}", aspasFish(fmt::format("__fish_seen_subcommand_from {}", o.comando)));
    }
    switch (o.efeito) {
      case Efeito::Servidor: linha += fmt::format(" -x -a {}", aspasFish(fmt::format("({})", listarServidores))); break;
      case Efeito::Ajuda:
      case Efeito::Json: break;
    }
    s += linha + fmt::format(" -d {}\n", aspasFish(o.resumo));
  }
  return s;
}

}  // namespace tangerina
