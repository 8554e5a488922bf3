// The local stand-in of the service, run in-process on loopback with a recording Executor in
// place of `wg`. The client's own API operations talk to it wherever they can, so a stand-in
// that drifts from what the client expects fails here, not in the namespace run.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/api.hpp"
#include "certificado.hpp"
#include "servico.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each key is 44 characters of base64 for 32 bytes. The 43 characters before the "=" carry 258
// bits, two more than needed, so the last of them must end in two zero bits: "A" (0), "E" (4) and
// "0" (52) all do.
const std::string kChaveServidor = "SERVIDORservidorSERVIDORservidorSERVIDOR000=";
const std::string kChaveA = "AAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAAAaaaaAAA=";
const std::string kChaveB = "BBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBBBbbbbBBA=";
const std::string kChaveC = "CCCCccccCCCCccccCCCCccccCCCCccccCCCCccccCCE=";

// Takes the place of `wg`. The service calls it from the HTTP server's threads while the test
// reads it from its own, so the list is guarded by a mutex and the failure switch is atomic. The
// returned function holds this object's address, so the object must outlive the service.
struct Gravador {
  std::mutex mu;
  std::vector<std::vector<std::string>> comandos;
  std::atomic<bool> falhar{false};

  comum::Executor Executor() {
    return [this](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
      std::lock_guard trava(mu);
      std::vector<std::string> linha{programa};
      linha.insert(linha.end(), args.begin(), args.end());
      // Recorded before the failure switch is looked at, so a command that fails is still listed.
      comandos.push_back(linha);
      if (falhar) return comum::Execucao{"Unable to modify interface: No such device\n", comum::Erro("exit status 1")};
      return comum::Execucao{"", std::nullopt};
    };
  }
  // Hands over the list and empties it under the same lock, so a test can discard what came before
  // and then see only the commands of its next step.
  std::vector<std::vector<std::string>> Tirar() {
    std::lock_guard trava(mu);
    return std::exchange(comandos, {});
  }
};

// Each test gets a service of its own on a free loopback port, with its outbox in a private
// directory. Codes travel from the service to the test through that outbox file, as an e-mail
// would carry them.
class ServicoLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("servico-local-" + servicolocal::Aleatorio(6));
    fs::create_directories(dir_);
    servicolocal::Opcoes o;
    o.caixaDeSaida = (dir_ / "caixa").string();
    o.wgInterface = "wgs-teste";
    // A prefix, not a single program: the service puts its `set` arguments after these five words.
    o.wgComando = {"ip", "netns", "exec", "srv", "wg"};
    o.chavePublicaServidor = kChaveServidor;
    o.endpoint = "10.77.0.1:51820";
    // The limit of two devices, the address without a subscription and the admin secret are each
    // relied on by a test below.
    o.limiteAparelhos = 2;
    o.semAssinatura = {"sem@exemplo.com"};
    o.tokenAdmin = "segredo-do-admin";
    auto s = servicolocal::Servico::Novo(o, gravador_.Executor(), nullptr);
    ASSERT_TRUE(s) << s.error().Texto();
    servico_ = std::move(*s);
    servico_->Instalar(servidor_);
    // Binding comes before the thread starts because the port, chosen by the system, is needed for
    // the URL given to the client.
    porta_ = servidor_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(porta_, 0);
    thread_ = std::thread([this] { servidor_.listen_after_bind(); });
    // The client finds the service through this variable, so it is set before any test body calls
    // api::Novo().
    setenv("TANGERINA_API", fmt::format("http://127.0.0.1:{}/", porta_).c_str(), 1);
  }
  void TearDown() override {
    servidor_.stop();
    // GoogleTest runs TearDown even when SetUp failed, possibly before the thread existed, and
    // joining a thread that was never started throws.
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  httplib::Client Http() {
    httplib::Client c("127.0.0.1", porta_);
    c.set_read_timeout(5s);
    return c;
  }
  // An absolute deadline, so it is made anew for each call; one shared value would make later
  // calls pay for the time of earlier ones. It uses the steady clock, which AvancarRelogio does
  // not move.
  static api::Prazo Prazo() { return std::chrono::steady_clock::now() + 10s; }

  std::string UltimoCodigo() {
    auto texto = comum::LerArquivo((dir_ / "caixa").string());
    if (!texto) return "";
    // The search runs from the end because the outbox keeps earlier messages and only the newest
    // code is wanted. The 10 skips the length of `"codigo":"`, and the 6 is the code's length.
    auto fim = texto->rfind("\"codigo\":\"");
    return fim == std::string::npos ? "" : texto->substr(fim + 10, 6);
  }

  // Signs in through the client's own operations; gives the client with its token set.
  api::Cliente Entrar(const std::string& email) {
    auto c = api::Novo();
    EXPECT_TRUE(c.PedirCodigo(Prazo(), email));
    auto s = c.Sessao(Prazo(), email, UltimoCodigo());
    EXPECT_TRUE(s) << (s ? "" : s.error().Texto());
    if (s) c.DefinirToken(s->Token);
    return c;
  }

  static std::string CodigoDoErro(const httplib::Result& r) {
    if (!r) return "<sem resposta>";
    auto v = comum::json::Analisar(r->body);
    if (!v) return "<corpo não é JSON>";
    for (const auto& [k, m] : v->membros) {
      if (k == "erro") return m.texto;
    }
    return "";
  }

  fs::path dir_;
  // Members are destroyed in reverse order: the server goes before the service that installed its
  // routes, and the service before the recorder its Executor points to.
  Gravador gravador_;
  std::unique_ptr<servicolocal::Servico> servico_;
  httplib::Server servidor_;
  int porta_ = 0;
  std::thread thread_;
};

TEST_F(ServicoLocal, CodigoDaCaixaDeSaidaAbreUmaSessaoUmaVezSo) {
  auto c = api::Novo();
  ASSERT_TRUE(c.PedirCodigo(Prazo(), "  Ana@Exemplo.com "));
  std::string codigo = UltimoCodigo();
  ASSERT_EQ(codigo.size(), 6u);
  ASSERT_EQ(codigo.find_first_not_of("0123456789"), std::string::npos) << codigo;

  // The code is not known beforehand, so the wrong one is picked to differ from it. This single
  // miss must not use up the real code, which is accepted right after.
  std::string errado = codigo == "000000" ? "111111" : "000000";
  auto r = c.Sessao(Prazo(), "ana@exemplo.com", errado);
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), api::ErrCodigoInvalido)) << r.error().Texto();

  auto s = c.Sessao(Prazo(), "ana@exemplo.com", codigo);
  ASSERT_TRUE(s) << s.error().Texto();
  EXPECT_EQ(s->Token.size(), 64u);
  // Thirty days ahead, parsed by the client: not the zero time it falls back to.
  EXPECT_GT(s->ExpiraEm.ano, 2000);

  // A spent code is reported as invalid, not as expired.
  auto de_novo = c.Sessao(Prazo(), "ana@exemplo.com", codigo);
  ASSERT_FALSE(de_novo);
  EXPECT_TRUE(comum::eh(de_novo.error(), api::ErrCodigoInvalido));
}

TEST_F(ServicoLocal, CodigoValeDezMinutos) {
  struct Caso {
    std::chrono::seconds espera;
    bool aceito;
  };
  // The two waits stand one second on either side of 600 s. Both rounds share one service, whose
  // clock keeps the first 599 s, so the second round also shows that a code's age counts from its
  // own request.
  for (auto [espera, aceito] : {Caso{599s, true}, Caso{601s, false}}) {
    auto c = api::Novo();
    ASSERT_TRUE(c.PedirCodigo(Prazo(), "bia@exemplo.com"));
    servico_->AvancarRelogio(espera);
    auto s = c.Sessao(Prazo(), "bia@exemplo.com", UltimoCodigo());
    if (aceito) {
      EXPECT_TRUE(s) << espera.count();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(comum::eh(s.error(), api::ErrCodigoExpirado)) << s.error().Texto();
    }
  }
}

TEST_F(ServicoLocal, CincoErrosQueimamOCodigoESeisPedidosPorMinutoSaoDemais) {
  auto c = api::Novo();
  ASSERT_TRUE(c.PedirCodigo(Prazo(), "caio@exemplo.com"));
  std::string codigo = UltimoCodigo();
  std::string errado = codigo == "999999" ? "888888" : "999999";
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(c.Sessao(Prazo(), "caio@exemplo.com", errado));
  // After five misses even the right code is refused, and with the same error as a wrong one.
  auto s = c.Sessao(Prazo(), "caio@exemplo.com", codigo);
  ASSERT_FALSE(s);
  EXPECT_TRUE(comum::eh(s.error(), api::ErrCodigoInvalido));

  // With the request at the top these four make five within one minute, all accepted; the sixth is
  // refused. Moving the clock 61 s takes the earlier requests out of the minute and lets a new one
  // through.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.PedirCodigo(Prazo(), "caio@exemplo.com")) << i;
  auto demais = c.PedirCodigo(Prazo(), "caio@exemplo.com");
  ASSERT_FALSE(demais);
  EXPECT_TRUE(comum::eh(demais.error(), api::ErrExcessoDePedidos));
  servico_->AvancarRelogio(61s);
  EXPECT_TRUE(c.PedirCodigo(Prazo(), "caio@exemplo.com"));
}

TEST_F(ServicoLocal, SessaoSaiOuExpiraEDeixaDeValer) {
  auto sair = Entrar("davi@exemplo.com");
  ASSERT_TRUE(sair.Aparelhos(Prazo()));
  ASSERT_TRUE(sair.Sair(Prazo()));
  auto depoisDeSair = sair.Aparelhos(Prazo());
  ASSERT_FALSE(depoisDeSair);
  EXPECT_TRUE(comum::eh(depoisDeSair.error(), api::ErrNaoAutenticado));

  auto expira = Entrar("davi@exemplo.com");
  // Exactly the session's thirty days, 2,592,000 s, so a session that has reached its full age is
  // already refused.
  servico_->AvancarRelogio(std::chrono::seconds(30L * 24 * 3600));
  auto depoisDeExpirar = expira.Servidores(Prazo());
  ASSERT_FALSE(depoisDeExpirar);
  EXPECT_TRUE(comum::eh(depoisDeExpirar.error(), api::ErrNaoAutenticado));

  // The four ways of having no valid session: no header, a bearer with no token, an unknown token
  // and another scheme. All must get the same 401.
  for (const char* cabecalho : {"", "Bearer ", "Bearer nao-existe", "Basic abc"}) {
    auto http = Http();
    httplib::Headers h;
    if (*cabecalho != '\0') h.emplace("Authorization", cabecalho);
    auto r = http.Get("/v1/aparelhos", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << cabecalho;
  }
}

TEST_F(ServicoLocal, ServidoresEmVariosPaisesComPesosERedes) {
  auto c = Entrar("eva@exemplo.com");
  auto lista = c.Servidores(Prazo());
  ASSERT_TRUE(lista) << lista.error().Texto();
  ASSERT_EQ(lista->size(), 5u);
  std::vector<std::string> codigos, paises;
  for (const auto& s : *lista) {
    codigos.push_back(s.Codigo());
    paises.push_back(s.Pais);
  }
  // The number in each code counts within its country, starting again at 1: three for BR, then pt1
  // and us1.
  EXPECT_EQ(codigos, (std::vector<std::string>{"br1", "br2", "br3", "pt1", "us1"}));
  // Rio is listed without a country of its own and takes the one it stands under.
  EXPECT_EQ(paises, (std::vector<std::string>{"BR", "BR", "BR", "PT", "US"}));
  EXPECT_EQ((*lista)[0].Cidade, "São Paulo");
  EXPECT_EQ((*lista)[0].Rede, "propria");
  EXPECT_EQ((*lista)[2].Rede, "parceira");
  EXPECT_DOUBLE_EQ((*lista)[2].Peso, 0.95);

  // An account without a subscription can still sign in; the refusal comes only when it asks for
  // the servers.
  auto sem = Entrar("sem@exemplo.com");
  auto r = sem.Servidores(Prazo());
  ASSERT_FALSE(r);
  EXPECT_TRUE(comum::eh(r.error(), api::ErrSemAssinatura));
}

TEST_F(ServicoLocal, AparelhoViraPeerDoServidorComEnderecoProprio) {
  auto c = Entrar("fabi@exemplo.com");
  // Drops anything recorded so far, so the comparison below sees only what the registration ran.
  gravador_.Tirar();
  auto id = c.RegistrarAparelho(Prazo(), "notebook", kChaveA, "");
  ASSERT_TRUE(id) << id.error().Texto();
  EXPECT_EQ(gravador_.Tirar(), (std::vector<std::vector<std::string>>{
                                   {"ip", "netns", "exec", "srv", "wg", "set", "wgs-teste", "peer", kChaveA,
                                    "allowed-ips", "10.78.0.2/32"}}));

  auto conf = c.Configuracao(Prazo(), *id, "srv-br-sp-1");
  ASSERT_TRUE(conf) << conf.error().Texto();
  EXPECT_EQ(conf->Servidor.Cidade, "São Paulo");
  EXPECT_EQ(conf->Servidor.Pais, "BR");
  auto valores = api::LerConfiguracao(conf->Conteudo);
  ASSERT_TRUE(valores) << valores.error().Texto();
  EXPECT_EQ(*valores, (api::ValoresDoTunel{"10.78.0.2/32", "10.78.0.1", kChaveServidor, "10.77.0.1:51820"}));

  // The same computer again, without its identifier: its own device, same address.
  auto denovo = c.RegistrarAparelho(Prazo(), "notebook", kChaveA, "");
  ASSERT_TRUE(denovo);
  EXPECT_EQ(*denovo, *id);
  auto aparelhos = c.Aparelhos(Prazo());
  ASSERT_TRUE(aparelhos);
  ASSERT_EQ(aparelhos->size(), 1u);
  // The name is matched without regard to case: "NOTEBOOK" finds the device registered as
  // "notebook".
  EXPECT_EQ(api::AparelhoDestaMaquina(*aparelhos, "NOTEBOOK"), *id);

  // A new key for the device: the old peer goes, the new one takes the same address.
  gravador_.Tirar();
  auto nova = c.RegistrarAparelho(Prazo(), "notebook", kChaveB, *id);
  ASSERT_TRUE(nova);
  EXPECT_EQ(*nova, *id);
  auto cmds = gravador_.Tirar();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].back(), "remove");
  // Position 8 is the key: five words of prefix (0 to 4), then `set`, the interface, `peer` and
  // the key. The removal must carry the old key and come first, before the new key claims the
  // address.
  EXPECT_EQ(cmds[0][8], kChaveA);
  EXPECT_EQ(cmds[1].back(), "10.78.0.2/32");
  EXPECT_EQ(cmds[1][8], kChaveB);

  // A second device takes the next address.
  auto outro = c.RegistrarAparelho(Prazo(), "desktop", kChaveC, "");
  ASSERT_TRUE(outro);
  auto conf2 = c.Configuracao(Prazo(), *outro, "srv-pt-lis-1");
  ASSERT_TRUE(conf2);
  EXPECT_EQ(api::LerConfiguracao(conf2->Conteudo)->Endereco, "10.78.0.3/32");

  // One half of each pair is valid and the other unknown, so the device and the server are each
  // shown to be checked.
  for (auto [aparelho, servidor] : {std::pair{*id, std::string("nao-existe")}, std::pair{std::string("ap-x"),
                                                                                       std::string("srv-br-sp-1")}}) {
    auto r = c.Configuracao(Prazo(), aparelho, servidor);
    ASSERT_FALSE(r);
    auto e = comum::como<api::ErroDaApi>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Texto();
    EXPECT_EQ(e->Status, 404);
  }
}

TEST_F(ServicoLocal, LimiteDoPlanoEChaveDeOutraConta) {
  auto ana = Entrar("gil@exemplo.com");
  ASSERT_TRUE(ana.RegistrarAparelho(Prazo(), "um", kChaveA, ""));
  ASSERT_TRUE(ana.RegistrarAparelho(Prazo(), "dois", kChaveB, ""));
  auto terceiro = ana.RegistrarAparelho(Prazo(), "tres", kChaveC, "");
  ASSERT_FALSE(terceiro);
  // The refusal has its own type, which carries the plan's limit of 2 for the caller to show.
  auto limite = comum::como<api::LimiteDeAparelhos>(terceiro.error());
  ASSERT_NE(limite, nullptr) << terceiro.error().Texto();
  EXPECT_EQ(limite->Limite, 2);

  // This account has no devices yet, so the refusal cannot come from the limit, only from the key
  // belonging to someone else.
  auto outra = Entrar("hugo@exemplo.com");
  auto r = outra.RegistrarAparelho(Prazo(), "meu", kChaveA, "");
  ASSERT_FALSE(r);
  auto e = comum::como<api::ErroDaApi>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Texto();
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Codigo, "chave_publica_em_uso");
}

TEST_F(ServicoLocal, ChaveMalFormadaNuncaChegaAoWg) {
  auto c = Entrar("ines@exemplo.com");
  gravador_.Tirar();
  // Besides the empty and option-like values, there is one character too few (43) and one too many
  // (45). The last three keep the right length of 44, so a length check alone would let them
  // through: "B" is 1 and leaves a padding bit set, and the others hold a line break or a blank.
  for (const std::string& chave :
       {std::string(""), std::string("--help"), kChaveA.substr(0, 43), kChaveA + "=",
        kChaveA.substr(0, 42) + "B=",  // padding bits not zero
        kChaveA.substr(0, 20) + "\n" + kChaveA.substr(21), kChaveA.substr(0, 10) + " " + kChaveA.substr(11)}) {
    auto r = c.RegistrarAparelho(Prazo(), "pc", chave, "");
    ASSERT_FALSE(r) << chave;
    auto e = comum::como<api::ErroDaApi>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Codigo, "chave_publica_invalida") << chave;
  }
  // The key becomes an argument of the command, so it has to be refused before anything runs, not
  // left for `wg` to reject.
  EXPECT_TRUE(gravador_.Tirar().empty());
}

TEST_F(ServicoLocal, FalhaDoWgNaoDeixaAparelhoNemEndereco) {
  auto c = Entrar("joao@exemplo.com");
  gravador_.falhar = true;
  auto r = c.RegistrarAparelho(Prazo(), "pc", kChaveA, "");
  ASSERT_FALSE(r);
  auto e = comum::como<api::ErroDaApi>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  // The device must not be stored when the peer could not be added, or the account would list a
  // device that has no tunnel.
  auto lista = c.Aparelhos(Prazo());
  ASSERT_TRUE(lista);
  EXPECT_TRUE(lista->empty());

  gravador_.falhar = false;
  auto id = c.RegistrarAparelho(Prazo(), "pc", kChaveA, "");
  ASSERT_TRUE(id);
  auto conf = c.Configuracao(Prazo(), *id, "srv-br-sp-1");
  ASSERT_TRUE(conf);
  // The retry gets the first address again, so the failed attempt did not use it up.
  EXPECT_NE(conf->Conteudo.find("Address = 10.78.0.2/32\n"), std::string::npos);
}

TEST_F(ServicoLocal, FalhasRoteirizadasPeloAdmin) {
  auto c = Entrar("lia@exemplo.com");
  auto http = Http();
  const std::string falha = R"({"caminho":"/v1/servidores","status":503,"erro":"manutencao","vezes":1})";

  auto semSegredo = http.Post("/_admin/falhas", falha, "application/json");
  ASSERT_TRUE(semSegredo);
  EXPECT_EQ(semSegredo->status, 403);
  // The wrong secret has the right length and differs only in its last letter.
  auto outroSegredo =
      http.Post("/_admin/falhas", {{"X-Tangerina-Admin", "segredo-do-admim"}}, falha, "application/json");
  ASSERT_TRUE(outroSegredo);
  EXPECT_EQ(outroSegredo->status, 403);
  // Both refused posts carried a valid failure for this very path, so a normal answer shows that
  // neither was stored.
  ASSERT_TRUE(c.Servidores(Prazo()));

  httplib::Headers admin{{"X-Tangerina-Admin", "segredo-do-admin"}};
  auto ok = http.Post("/_admin/falhas", admin, falha, "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 204);
  auto r = c.Servidores(Prazo());
  ASSERT_FALSE(r);
  auto e = comum::como<api::ErroDaApi>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Texto();
  EXPECT_EQ(e->Status, 503);
  EXPECT_EQ(e->Codigo, "manutencao");
  EXPECT_TRUE(c.Servidores(Prazo())) << "vezes 1 só vale uma vez";

  // Raw body and a delay; then the 401 the client files as an expired code.
  ASSERT_TRUE(http.Post("/_admin/falhas", admin,
                        R"({"metodo":"GET","caminho":"/v1/aparelhos","status":200,"corpo":"<html>","atraso_ms":300})",
                        "application/json"));
  // The time is taken before the request, so the 300 ms of scripted delay must show in the
  // client's call.
  auto inicio = std::chrono::steady_clock::now();
  auto html = c.Aparelhos(Prazo());
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 300ms);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().Texto().starts_with("resposta inesperada da API: ")) << html.error().Texto();

  // With "vezes" 0 the failure does not run out: it answers both rounds of the loop and lasts
  // until it is deleted.
  ASSERT_TRUE(http.Post("/_admin/falhas", admin, R"({"caminho":"/v1/auth/sessao","status":401,"erro":"codigo_expirado","vezes":0})",
                        "application/json"));
  for (int i = 0; i < 2; ++i) {
    auto s = c.Sessao(Prazo(), "lia@exemplo.com", "123456");
    ASSERT_FALSE(s);
    EXPECT_TRUE(comum::eh(s.error(), api::ErrCodigoExpirado));
  }
  auto limpar = http.Delete("/_admin/falhas", admin);
  ASSERT_TRUE(limpar);
  EXPECT_EQ(limpar->status, 204);
  // Signing in at the top used up the only code for this address, so the real answer is "invalid",
  // which cannot be confused with the scripted "expired".
  auto s = c.Sessao(Prazo(), "lia@exemplo.com", "123456");
  ASSERT_FALSE(s);
  EXPECT_TRUE(comum::eh(s.error(), api::ErrCodigoInvalido)) << "sem falha roteirizada: não há código pendente";
}

TEST(ServicoLocalHttps, CertificadoGeradoEhConfiavelSoParaQuemOConhece) {
  // The address and the name are both listed because the client checks the host it dialled against
  // the certificate.
  auto cert = servicolocal::GerarCertificado({"127.0.0.1", "localhost"});
  ASSERT_TRUE(cert) << cert.error().Texto();
  auto pem = fs::temp_directory_path() / ("servico-local-" + servicolocal::Aleatorio(6) + ".pem");
  ASSERT_TRUE(comum::SubstituirArquivo(pem.string(), cert->pem, 0644));

  httplib::SSLServer servidor(cert->cert.get(), cert->chave.get());
  ASSERT_TRUE(servidor.is_valid());
  servidor.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  int porta = servidor.bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  // From here to the join only EXPECT is used: an ASSERT would return early, and destroying a
  // thread not yet joined ends the process.
  std::thread t([&] { servidor.listen_after_bind(); });

  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient confia(host, porta);
    confia.set_ca_cert_path(pem.string());
    confia.enable_server_certificate_verification(true);
    auto r = confia.Get("/ping");
    EXPECT_TRUE(r && r->body == "pong") << host << " " << httplib::to_string(r.error());
  }
  httplib::SSLClient estranho("127.0.0.1", porta);
  // An empty file gives this client no authority to trust, so the server that answered above must
  // be refused here.
  estranho.set_ca_cert_path("/dev/null");
  estranho.enable_server_certificate_verification(true);
  EXPECT_FALSE(estranho.Get("/ping"));

  // listen_after_bind returns only once the server is stopped, so joining first would wait
  // forever.
  servidor.stop();
  t.join();
  fs::remove(pem);
}

}  // namespace
