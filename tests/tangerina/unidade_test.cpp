// The client's pure pieces, called directly: formatters, server choice, the server table, the
// argument scan and the message table of reportar.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cliente.hpp"

namespace tangerina {
namespace {

// Durations drop the remainder instead of rounding: 150 s is two and a half minutes and reads
// "2min", and 3725 s reads "1h02" with its 5 s lost. Hours do not roll over into days (90000 s is
// "25h00"), minutes after the hour take two digits, and a negative value stays in plain seconds
// however large it is.
TEST(Formatos, Duracao) {
  const std::pair<std::int64_t, std::string> casos[] = {
      {0, "0s"},        {45, "45s"},    {59, "59s"},       {60, "1min"},   {150, "2min"},
      {3599, "59min"},  {3600, "1h00"}, {3660, "1h01"},    {3725, "1h02"}, {86399, "23h59"},
      {90000, "25h00"}, {-5, "-5s"},    {-3600, "-3600s"},
  };
  for (const auto& [s, texto] : casos) EXPECT_EQ(duracao(s), texto) << s;
}

// The unit is picked from the raw byte count before any rounding, which is why 1073741823, one
// byte short of a GB, reads "1024,0 MB". Whole kB are cut, so 1048575 gives "1023 kB", while MB
// and GB are rounded to one decimal with a comma. Negative counts stay in bytes. INT64_MAX is 2^63
// - 1; divided by 2^30 and rounded it becomes 2^33, or 8589934592.
TEST(Formatos, Tamanho) {
  const std::pair<std::int64_t, std::string> casos[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-1, "-1 B"},
      {-5000, "-5000 B"},
      {1024, "1 kB"},
      {1048575, "1023 kB"},
      {1048576, "1,0 MB"},
      {1073741823, "1024,0 MB"},
      {1073741824, "1,0 GB"},
      {1342177280, "1,2 GB"},  // exactly 1.25: the tie goes to the even digit
      {1610612736, "1,5 GB"},
      {1879048192, "1,8 GB"},  // exactly 1.75: the tie goes to the even digit
      {1288490189, "1,2 GB"},  // just above 1.2
      {1395864371, "1,3 GB"},  // just above 1.25: no longer a tie
      {INT64_MAX, "8589934592,0 GB"},
  };
  for (const auto& [b, texto] : casos) EXPECT_EQ(tamanho(b), texto) << b;
}

// Fills the aggregate by position. The first five arguments are all strings, so swapping two of
// them still compiles and only shows up as a failing expectation.
api::Servidor servidor(std::string id, std::string pais, std::string cidade, std::string endereco, std::string rede,
                       double peso) {
  return api::Servidor{std::move(id), std::move(pais), std::move(cidade), std::move(endereco), std::move(rede), peso};
}

// A wish can match the part of the address before the first dot, the id or the city, each without
// regard to letter case. "SÃO PAULO" has to match "São Paulo", so the folding must cover accented
// letters too. Both srv-2 and srv-3 fit that city, and srv-2 wins by list order although its
// weight, 0.1, is the lower one.
TEST(EscolherServidor, PeloDesejo) {
  const std::vector<api::Servidor> lista = {
      servidor("srv-1", "BR", "Rio de Janeiro", "br1.t.example", "propria", 0.9),
      servidor("srv-2", "BR", "São Paulo", "br2.t.example", "propria", 0.1),
      servidor("srv-3", "BR", "são paulo", "br3.t.example", "propria", 0.2),
      servidor("ID-Grande", "PT", "Lisboa", "", "outra", 0.3),
  };
  const std::pair<std::string, std::string> casos[] = {
      {"BR3", "srv-3"},            // code, in capitals
      {"br1", "srv-1"},            // code
      {"id-grande", "ID-Grande"},  // id, other letter case
      {"SÃO PAULO", "srv-2"},      // city in other case: the first of that city
      {"lisboa", "ID-Grande"},
  };
  for (const auto& [desejo, id] : casos) {
    auto s = escolherServidor(lista, desejo);
    // ASSERT leaves the test before s-> is used on a failed result. The streamed text is evaluated
    // only on failure, so error() is not called on a result that holds a server.
    ASSERT_TRUE(s) << desejo << ": " << s.error().Texto();
    EXPECT_EQ(s->ID, id) << desejo;
  }
  auto nenhum = escolherServidor(lista, "Mar\"te");
  ASSERT_FALSE(nenhum);
  // The quote inside the wish comes back escaped with a backslash, while the quotes that the
  // message itself puts around the wish and the command stay plain.
  EXPECT_EQ(nenhum.error().Texto(), "não achei o servidor \"Mar\\\"te\"; veja a lista com \"tangerina servidores\"");
}

// The same message is expected with and without a wish: an empty list must be reported as such,
// not as a server that was not found.
TEST(EscolherServidor, ListaVaziaVemAntesDoDesejo) {
  for (std::string desejo : {"", "br3"}) {
    auto s = escolherServidor({}, desejo);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Texto(), "nenhum servidor disponível para a sua conta agora");
  }
}

// Without a wish, the tier is settled before the weight. In {a, b, c}, B wins with 0.5 over C with
// 0.9, because C is on the own network but outside Brazil. In {c, d}, D weighs 2.0 yet loses,
// since the network name is compared with its exact case and C is the only one left on the own
// network.
TEST(EscolherServidor, PorNiveisEPesos) {
  auto a = servidor("A", "br", "", "", "propria", 0.2);
  auto b = servidor("B", "BR", "", "", "propria", 0.5);
  auto c = servidor("C", "AR", "", "", "propria", 0.9);
  auto d = servidor("D", "BR", "", "", "Propria", 2.0);  // capital P: not the own network
  auto e = servidor("E", "BR", "", "", "outra", 0.7);
  auto f = servidor("F", "BR", "", "", "outra", 0.7);
  struct Caso {
    std::vector<api::Servidor> lista;
    std::string esperado;
  };
  const Caso casos[] = {
      {{a, b, c}, "B"},                 // tier 1, heaviest
      {{c, a, b}, "B"}, {{c, d}, "C"},  // tier 2
      {{e, f, d}, "D"},                 // no own network: the heaviest of all
      {{e, f}, "E"},                    // equal weights: the earliest
      {{f, e}, "F"},
  };
  for (const Caso& caso : casos) {
    auto s = escolherServidor(caso.lista, "");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, caso.esperado);
  }
}

// "cheio" needs a weight above 0 and below 0.15. The limit itself, 0.15, is already "no ar", and
// so are zero and negative weights.
TEST(Servidores, SituacaoPeloPeso) {
  const std::pair<double, std::string> casos[] = {
      {0.1, "cheio"}, {0.149, "cheio"}, {0.0001, "cheio"}, {0.15, "no ar"}, {0, "no ar"}, {-1, "no ar"}, {1, "no ar"},
  };
  for (const auto& [peso, palavra] : casos) {
    EXPECT_EQ(situacao(servidor("x", "", "", "", "", peso)), palavra) << peso;
  }
}

// Padding counts characters: "São Paulo" is 9 characters but 10 bytes in UTF-8, so padding by
// bytes would pull its status one place to the left. A server without an address shows its id, and
// one without a country drops the comma. Text too long for its column is not cut; it keeps one
// space after it and pushes the rest of the row along.
TEST(Servidores, TabelaContaCaracteresNaoBytes) {
  const std::vector<api::Servidor> lista = {
      servidor("srv-sp", "BR", "São Paulo", "br3.t.example", "propria", 0.1),
      servidor("srv-x", "", "Curitiba", "br5", "propria", 0.5),
      servidor("srv-y", "BR", "", "", "propria", 0.5),
      servidor("srv-z", "BR", "São José dos Campos do Norte", "codigo-bem-comprido.t", "propria", 0.5),
  };
  EXPECT_EQ(tabelaDeServidores(lista),
            "SERVIDOR   LOCAL                 SITUAÇÃO\n"
            "br3        São Paulo, BR         cheio\n"
            "br5        Curitiba              no ar\n"
            "srv-y      , BR                  no ar\n"
            "codigo-bem-comprido São José dos Campos do Norte, BR no ar\n");
  // With no servers the header line is still printed.
  EXPECT_EQ(tabelaDeServidores({}), "SERVIDOR   LOCAL                 SITUAÇÃO\n");
}

// The first word that is neither an option nor empty becomes the command, with its letter case
// kept; later words and unknown options such as -x are skipped. --servidor takes the next argument
// whatever it looks like, even "ajuda" or "--json". When repeated, the last value wins, but a
// trailing --servidor with nothing after it leaves the earlier value in place.
TEST(Argumentos, Varredura) {
  struct Caso {
    std::vector<std::string> args;
    bool ajuda;
    bool json;
    std::string servidor;
    std::string comando;
  };
  const Caso casos[] = {
      {{}, false, false, "", ""},
      {{"--json"}, false, true, "", ""},
      {{"status", "--ajuda"}, true, false, "", "status"},
      {{"status", "ajuda", "--json"}, true, false, "", "status"},  // nothing after a help word counts
      {{"-h"}, true, false, "", ""},
      {{"--help", "status"}, true, false, "", ""},
      {{"conectar", "--servidor", "ajuda"}, false, false, "ajuda", "conectar"},
      {{"conectar", "--servidor", "--json"}, false, false, "--json", "conectar"},
      {{"conectar", "--servidor"}, false, false, "", "conectar"},
      {{"--servidor", "a", "conectar", "--servidor"}, false, false, "a", "conectar"},
      {{"--servidor", "a", "--servidor", "b", "conectar"}, false, false, "b", "conectar"},
      {{"-x", "status", "outra"}, false, false, "", "status"},
      {{"", "status"}, false, false, "", "status"},
      {{"STATUS", "--json"}, false, true, "", "STATUS"},
  };
  for (const Caso& c : casos) {
    Varredura v = varrer(c.args);
    std::string nome = ::testing::PrintToString(c.args);
    EXPECT_EQ(v.ajuda, c.ajuda) << nome;
    // Rows that expect help check that flag alone; their other columns are not compared.
    if (c.ajuda) continue;
    EXPECT_EQ(v.json, c.json) << nome;
    EXPECT_EQ(v.servidor, c.servidor) << nome;
    EXPECT_EQ(v.comando, c.comando) << nome;
  }
}

TEST(Ajuda, TemOsBytesCertos) {
  // Every byte written out: the program's own tests compare its output with this constant.
  EXPECT_EQ(textoDeAjuda(),
            "Tangerina VPN — conexão com IP brasileiro.\n\nUso:\n  tangerina <comando> [opções]\n\nComandos:\n"
            "  entrar        entra na sua conta, com um código enviado por e-mail\n"
            "  conectar      liga a VPN\n"
            "  desconectar   desliga a VPN\n"
            "  status        mostra como está a conexão\n"
            "  eventos       mostra cada mudança da conexão na hora em que acontece\n"
            "  servidores    lista os servidores disponíveis\n"
            "  sair          sai da conta neste computador\n\n"
            "Opções:\n"
            "  --json        devolve a resposta em JSON, para usar em script\n"
            "  --ajuda       mostra esta ajuda\n\n"
            "Exemplos:\n  tangerina entrar\n  tangerina conectar\n  tangerina conectar --servidor br3\n"
            "  tangerina status --json\n");
  // size() counts bytes, not letters: in UTF-8 an accented letter takes two and the long dash
  // three. A change to the help text usually means changing this number as well as the string
  // above.
  EXPECT_EQ(textoDeAjuda().size(), 658u);
}

// Known errors are recognised through the context added by Envolver, so a wrapped one gives the
// same message as a bare one. API errors with status 500 and 503 get the general apology ending in
// their code. Status 409 has its own text only for chave_publica_em_uso; another 409, a 400 or an
// unknown error falls through to its own text, as in "api 409 outro".
TEST(Reportar, MensagemDeCadaLinha) {
  const std::string entre = "Você ainda não entrou na sua conta neste computador.\nEntre com \"tangerina entrar\".";
  const std::string planos = "https://www.tangerinavpn.com.br/pt-br/planos/";
  // This local shares its name with the namespace conta. The conta::ErrSemConta below still
  // compiles, because lookup of a name before :: ignores variables.
  const std::string conta = "https://www.tangerinavpn.com.br/pt-br/conta/";
  // The device limit is copied into the message as it is, even when it is 0. The socket permission
  // row calls usuarioAtual() to build its expected text, so it holds under whichever account runs
  // the tests.
  const std::pair<comum::Erro, std::string> casos[] = {
      {conta::ErrSemConta, entre},
      {comum::Erro::Envolver("ler a conta", conta::ErrSemConta), entre},
      {api::ErrSemRede, "Não consegui falar com o Tangerina.\nConfira a sua conexão com a internet e tente de novo."},
      {api::ErrSemAssinatura, "Sua conta não tem uma assinatura ativa.\nVeja os planos em " + planos},
      {api::ErrNaoAutenticado, entre},
      {api::ErrCodigoExpirado, "Esse código já passou da validade.\nPeça um novo com \"tangerina entrar\"."},
      {api::ErrCodigoInvalido,
       "Esse código não confere.\nConfira os 6 dígitos e tente de novo, ou peça outro com \"tangerina entrar\"."},
      {api::ErrExcessoDePedidos,
       "Você pediu códigos demais em pouco tempo.\n\nEspere alguns minutos e tente de novo. Se um dos códigos que já "
       "chegou ainda\nestiver dentro dos 10 minutos, ele continua valendo."},
      {comum::Erro::De(api::LimiteDeAparelhos{0}),
       "Você chegou ao limite de 0 aparelhos do seu plano.\n\nTire um aparelho que não usa mais em " + conta +
           "\nou mude para um plano com mais vagas."},
      {comum::Erro::Envolver("registrar", comum::Erro::De(api::LimiteDeAparelhos{5})),
       "Você chegou ao limite de 5 aparelhos do seu plano.\n\nTire um aparelho que não usa mais em " + conta +
           "\nou mude para um plano com mais vagas."},
      {errServicoNaoEstaRodando,
       "O serviço do Tangerina não está rodando.\n\nLigue com:\n  sudo systemctl start tangerinad\n\nPara que ele "
       "suba sozinho quando o computador ligar:\n  sudo systemctl enable tangerinad"},
      {errSemPermissaoNoSocket,
       "Você não tem permissão para falar com o serviço do Tangerina.\n\nSeu usuário precisa estar no grupo "
       "\"tangerina\":\n  sudo usermod -aG tangerina " +
           usuarioAtual() + "\n\nDepois saia e entre na sessão de novo, para o grupo valer."},
      {comum::Erro::De(api::ErroDaApi{409, "chave_publica_em_uso"}),
       "Este computador já está registrado em outra conta Tangerina.\n\nEntre na conta que o registrou e remova-o "
       "em\n" +
           conta},
      {comum::Erro::De(api::ErroDaApi{500, ""}),
       "Algo deu errado aqui do nosso lado.\n\nSe continuar, mande este código para o suporte: "},
      {comum::Erro::De(api::ErroDaApi{503, "manutencao"}),
       "Algo deu errado aqui do nosso lado.\n\nSe continuar, mande este código para o suporte: manutencao"},
      {comum::Erro::De(api::ErroDaApi{409, "outro"}), "api 409 outro"},
      {comum::Erro::De(api::ErroDaApi{400, ""}), "api 400 "},
      {comum::Erro("EOF"), "EOF"},
  };
  for (const auto& [erro, mensagem] : casos) EXPECT_EQ(mensagemPara(erro), mensagem) << erro.Texto();
}

}  // namespace
}  // namespace tangerina
