// tangerina-fora COMANDO [ARGUMENTO...]: asks the daemon to place this very process outside the
// tunnel, then becomes the command, so it and every process it starts stay outside. When the
// daemon cannot place it, the command is not run at all: running it inside the tunnel would
// surprise whoever asked for the opposite.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "protocolo/protocolo.hpp"

namespace {

constexpr std::chrono::seconds limiteParaConectar{5};
constexpr std::chrono::seconds limiteDaTroca{30};

// As env(1) tells its own failures apart from the command's.
constexpr int SaidaNaoColocado = 1;
constexpr int SaidaUso = 2;
constexpr int SaidaNaoExecutavel = 126;
constexpr int SaidaNaoEncontrado = 127;

constexpr const char* ajuda =
    "Uso: tangerina-fora COMANDO [ARGUMENTO...]\n"
    "\n"
    "Executa o comando, e tudo o que ele iniciar, fora do túnel da VPN: os pacotes saem pela\n"
    "rede em que o computador está, com o endereço dela. O DNS pedido ao resolvedor do sistema\n"
    "continua passando pelo túnel.\n"
    "\n"
    "Opções:\n"
    "  -h, --ajuda  mostra esta ajuda\n"
    "\n"
    "Saída: a do comando; 127 se o comando não existe, 126 se não pode ser executado, 1 se o\n"
    "serviço não conseguiu pô-lo fora do túnel (nesse caso o comando não é executado).\n";

void avisar(std::string_view texto) {
  std::fputs(fmt::format("tangerina-fora: {}\n", texto).c_str(), stderr);
}

// Asks the daemon to move this process; the text to show when it could not.
comum::Resultado<void> pedirParaSair() {
  auto conexao = protocolo::ConexaoUnix::Conectar(comum::Caminhos{}.Socket, limiteParaConectar);
  if (!conexao) {
    if (comum::FalhouCom(conexao.error(), EACCES) || comum::FalhouCom(conexao.error(), EPERM)) {
      return comum::Falhar(
          "você não tem permissão para falar com o serviço do Tangerina; seu usuário precisa "
          "estar no grupo \"tangerina\"");
    }
    return comum::Falhar("o serviço do Tangerina não está rodando (sudo systemctl start tangerinad)");
  }
  conexao->DefinirPrazo(protocolo::ConexaoUnix::Relogio::now() + limiteDaTroca);
  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Fora);
  if (auto r = protocolo::Escrever(*conexao, pedido); !r) return comum::Falha(r.error());
  protocolo::LeitorBufferizado leitor(*conexao, protocolo::TamanhoDoBuffer);
  auto resposta = protocolo::LerResposta(leitor);
  if (!resposta) return comum::Falha(resposta.error());
  if (!resposta->Ok) {
    // The daemon's text is shown with its control characters made visible.
    return comum::Falhar(resposta->Erro.empty() ? std::string("o serviço recusou sem dizer por quê")
                                                : comum::Visivel(resposta->Erro));
  }
  return {};
}  // the connection closes here, before the command runs

}  // namespace

int main(int argc, char** argv) {
  int primeiro = 1;
  if (argc > 1) {
    const std::string_view a = argv[1];
    if (a == "-h" || a == "--ajuda") {
      std::fputs(ajuda, stdout);
      return 0;
    }
    if (a == "--") {
      primeiro = 2;
    } else if (a.size() > 1 && a[0] == '-') {
      avisar(fmt::format("opção desconhecida: {}; veja tangerina-fora --ajuda", comum::citar(a)));
      return SaidaUso;
    }
  }
  if (primeiro >= argc) {
    avisar("falta o comando; veja tangerina-fora --ajuda");
    return SaidaUso;
  }
  if (auto ok = pedirParaSair(); !ok) {
    avisar(fmt::format("não consegui pôr o comando fora do túnel: {}; ele não foi executado", ok.error().Texto()));
    return SaidaNaoColocado;
  }
  ::execvp(argv[primeiro], argv + primeiro);
  const int erro = errno;
  if (erro == ENOENT) {
    avisar(fmt::format("comando não encontrado: {}", comum::citar(argv[primeiro])));
    return SaidaNaoEncontrado;
  }
  avisar(fmt::format("não consegui executar {}: {}", comum::citar(argv[primeiro]), std::strerror(erro)));
  return SaidaNaoExecutavel;
}
