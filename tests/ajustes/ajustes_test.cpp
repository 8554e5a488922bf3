// The settings text: what each line asks for, and the one message for each line not taken as
// written.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ajustes/ajustes.hpp"

namespace {

using ajustes::Ajustes;

Ajustes com(bool bloqueio, bool conectar, std::string_view api = "") {
  Ajustes a;
  a.BloqueioSempre = bloqueio;
  a.ConectarAoIniciar = conectar;
  if (!api.empty()) a.Api = *ajustes::LerApi(api);
  return a;
}

TEST(Interpretar, CadaLinhaEOQueVale) {
  struct Caso {
    const char* texto;
    Ajustes esperado;
    std::vector<std::string> avisos;
  } casos[] = {
      {"", {}, {}},
      {"# só comentários\n\n   \n  # recuado\n", {}, {}},
      {"BloqueioSempre=sim\nConectarAoIniciar=sim\nApi=https://api.exemplo.com.br:8443/v1/\n",
       com(true, true, "https://api.exemplo.com.br:8443/v1"),
       {}},
      // Blanks around key and value, CRLF line ends, letter case of keys and yes/no.
      {"  bloqueiosempre =  Sim \r\nCONECTARAOINICIAR\t=\tNAO\r\n", com(true, false), {}},
      {"BloqueioSempre=nao\nConectarAoIniciar=nao\n", {}, {}},
      // Inline text after a value is part of it: only whole lines are comments.
      {"BloqueioSempre=nao # por enquanto\n",
       com(true, false),
       {"linha 1: valor \"nao # por enquanto\" inválido para BloqueioSempre (use sim ou nao); vale sim, o mais "
        "protegido"}},
      // A bad protective value never means less protection; a bad anything-else is skipped.
      {"BloqueioSempre=talvez\n",
       com(true, false),
       {"linha 1: valor \"talvez\" inválido para BloqueioSempre (use sim ou nao); vale sim, o mais protegido"}},
      {"BloqueioSempre=\n",
       com(true, false),
       {"linha 1: valor \"\" inválido para BloqueioSempre (use sim ou nao); vale sim, o mais protegido"}},
      {"# cabeçalho\nConectarAoIniciar=1\n",
       {},
       {"linha 2: valor \"1\" inválido para ConectarAoIniciar (use sim ou nao); linha ignorada"}},
      {"Api=ftp://api.exemplo.com.br\n",
       {},
       {"linha 1: valor \"ftp://api.exemplo.com.br\" inválido para Api (use https://nome[:porta][/caminho]); linha "
        "ignorada"}},
      // Malformed lines and unknown keys, quoted with their control characters made visible.
      {"BloqueioSempre\n=sim\nModoTurbo=sim\nBloqueio\x1b[2JSempre=sim\n",
       {},
       {"linha 1: esperava chave=valor e encontrei \"BloqueioSempre\"; linha ignorada",
        "linha 2: esperava chave=valor e encontrei \"=sim\"; linha ignorada",
        "linha 3: chave desconhecida \"ModoTurbo\"; linha ignorada",
        "linha 4: chave desconhecida \"Bloqueio\\x1b[2JSempre\"; linha ignorada"}},
      // Repeated keys: the later line counts, except that a sim for BloqueioSempre is never
      // taken back.
      {"ConectarAoIniciar=sim\nConectarAoIniciar=nao\n",
       {},
       {"linha 2: ConectarAoIniciar repetida (já estava na linha 1); vale esta"}},
      {"BloqueioSempre=sim\n\nBloqueioSempre=nao\n",
       com(true, false),
       {"linha 3: BloqueioSempre repetida (já estava na linha 1); vale sim se alguma das linhas pedir"}},
      {"Api=https://a.exemplo\nApi=https://b.exemplo\n",
       com(false, false, "https://b.exemplo"),
       {"linha 2: Api repetida (já estava na linha 1); vale esta"}},
      // A value may hold "=": only the first one splits.
      {"Api=https://a.exemplo/x=y\n", com(false, false, "https://a.exemplo/x=y"), {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    const ajustes::Leitura l = ajustes::Interpretar(c.texto);
    EXPECT_EQ(l.ajustes, c.esperado);
    EXPECT_EQ(l.avisos, c.avisos);
  }
}

TEST(Interpretar, PadraoEhTudoDesligadoEOServicoEmbutidoNoCliente) {
  const Ajustes padrao;
  EXPECT_FALSE(padrao.BloqueioSempre);
  EXPECT_FALSE(padrao.ConectarAoIniciar);
  EXPECT_FALSE(padrao.BloqueioNoBoot());
  EXPECT_EQ(padrao.Api.Url, "https://api.tangerinavpn.com.br");
  EXPECT_EQ(padrao.Api.Host, "api.tangerinavpn.com.br");
  EXPECT_EQ(padrao.Api.Porta, 443);
}

// The file the package installs: as shipped it asks for nothing, and every example in it,
// uncommented, reads without a message.
TEST(Interpretar, ArquivoDoPacote) {
  std::ifstream arquivo(TANGERINA_SOURCE_DIR "/empacotamento/tangerinad.conf");
  ASSERT_TRUE(arquivo);
  std::stringstream lido;
  lido << arquivo.rdbuf();
  const std::string texto = lido.str();
  const ajustes::Leitura comoVem = ajustes::Interpretar(texto);
  EXPECT_EQ(comoVem.ajustes, Ajustes{});
  EXPECT_TRUE(comoVem.avisos.empty());

  std::string exemplos;
  int quantos = 0;
  for (std::string_view linha : comum::Linhas(texto)) {
    if (linha.starts_with("#") && linha.find('=') != std::string_view::npos &&
        linha.find(' ') == std::string_view::npos) {
      exemplos += std::string(linha.substr(1)) + "\n";
      ++quantos;
    }
  }
  EXPECT_EQ(quantos, 3) << exemplos;
  const ajustes::Leitura descomentado = ajustes::Interpretar(exemplos);
  EXPECT_TRUE(descomentado.avisos.empty()) << exemplos;
  EXPECT_EQ(descomentado.ajustes, Ajustes{});
}

}  // namespace
