// The daemon's connection life, run for real in the sandbox with fake networking programs:
// refusals, bring-up and tear-down, overlapping requests, restarts after a signal, a kill and a
// crash that left DNS or the interface behind.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amostras.hpp"
#include "bloqueio/bloqueio.hpp"
#include "comum/comum.hpp"
#include "daemon.hpp"
#include "falsos.hpp"
#include "status.hpp"
#include "tarefas.hpp"

namespace {

using namespace std::chrono_literals;
using protocolo::Resposta;

const std::string socketDoTeste = "/run/conexao-teste/tangerinad.sock";
const std::string arquivoConexao = "/etc/tangerina/conexao.json";
const std::string arquivoChave = "/etc/tangerina/privada.key";
const std::string marcaVontade = "/run/tangerina/queria-conectado";
const std::string marcaDNS = "/run/tangerina/dns-aplicado";
const std::string servidorSP = "São Paulo 1";


bool existe(const std::string& caminho) {
  struct stat st {};
  return ::stat(caminho.c_str(), &st) == 0;
}

std::string ler(const std::string& caminho) {
  return comum::LerArquivo(caminho).value_or("<ausente>");
}

Resposta enviar(teste::Daemon& d, const protocolo::Pedido& p, std::chrono::milliseconds limite = 20s) {
  apoio::EscritorDeMemoria linha;
  (void)protocolo::Escrever(linha, p);
  auto texto = d.Pedir(linha.escrito, limite);
  EXPECT_TRUE(texto.has_value());
  apoio::FonteDeMemoria fonte(texto.value_or(""));
  protocolo::LeitorBufferizado leitor(fonte);
  auto r = protocolo::LerResposta(leitor);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Texto());
  return r.value_or(Resposta{});
}

Resposta conectar(teste::Daemon& d, std::optional<protocolo::Conexao> c) {
  protocolo::Pedido p;
  p.Versao = protocolo::VersaoDoProtocolo;
  p.Comando = "conectar";
  p.Conexao = std::move(c);
  return enviar(d, p);
}

Resposta comando(teste::Daemon& d, protocolo::Comando cmd) {
  protocolo::Pedido p;
  p.Versao = protocolo::VersaoDoProtocolo;
  p.Comando = protocolo::Texto(cmd);
  return enviar(d, p);
}

// Waits until `condicao` holds, checking every few milliseconds.
template <class F>
bool esperar(F condicao, std::chrono::milliseconds limite = 10s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a successful bring-up runs, in order, after the home route is read.
const std::vector<std::string> subida{
    "ip route add 10.9.8.7/32 via 10.0.0.1 dev eth0",
    "ip link add wg-tg type wireguard",
    "wg setconf wg-tg /etc/tangerina/wg-tg.conf",
    "ip address add 10.64.0.2/32 dev wg-tg",
    "ip link set wg-tg up",
    "ip route add 0.0.0.0/1 dev wg-tg",
    "ip route add 128.0.0.0/1 dev wg-tg",
    "ip route flush cache",
    "resolvectl dns wg-tg 10.64.0.1",
    "resolvectl domain wg-tg ~.",
};

class Conexoes : public testing::Test {
 protected:
  void SetUp() override {
    teste::GarantirGrupo();
    resolvAntes_ = comum::LerArquivo("/etc/resolv.conf").value_or("");
    hostsAntes_ = comum::LerArquivo("/etc/hosts").value_or("");
    teste::Shell("rm -rf /etc/tangerina /run/tangerina /etc/tangerinad.conf");
    // The firewall lives in the sandbox's kernel, which outlives each test.
    ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal));
    // A stub resolver in resolv.conf with resolvectl on PATH: the systemd-resolved arrangement,
    // whose commands the fake records.
    ASSERT_TRUE(comum::SubstituirArquivo("/etc/resolv.conf", "nameserver 127.0.0.53\n", 0644));
    ASSERT_TRUE(comum::CriarDiretorio("/etc/tangerina", 0700));
    ASSERT_TRUE(comum::SubstituirArquivo(arquivoChave, "cHJpdmFkYURlVGVzdGVwcml2YWRhRGVUZXN0ZTEyMzQ=\n", 0600));
  }
  void TearDown() override {
    daemon_.reset();
    (void)comum::SubstituirArquivo("/etc/resolv.conf", resolvAntes_, 0644);
    (void)comum::SubstituirArquivo("/etc/hosts", hostsAntes_, 0644);
    teste::Shell("rm -rf /etc/tangerina /run/tangerina /etc/tangerinad.conf");
    (void)bloqueio::Remover(bloqueio::NftReal);
  }

  teste::Daemon& iniciar(std::optional<rlim_t> limiteDeDescritores = std::nullopt) {
    daemon_ = std::make_unique<teste::Daemon>(teste::OpcoesDoDaemon{
        .socket = socketDoTeste, .pathAntes = {teste::Falsos::Dir}, .limiteDeDescritores = limiteDeDescritores});
    EXPECT_TRUE(daemon_->EsperarSocket()) << daemon_->Log();
    return *daemon_;
  }

  void esperarSituacao(teste::Daemon& d, const std::string& situacao) {
    EXPECT_TRUE(esperar([&] { return comando(d, protocolo::Comando::Status).Situacao == situacao; }))
        << "nunca ficou " << situacao;
  }

  teste::Falsos falsos_;
  std::unique_ptr<teste::Daemon> daemon_;
  std::string resolvAntes_, hostsAntes_;
};

TEST_F(Conexoes, PedidosRecusadosVoltamADesligadoSemRodarNada) {
  auto& d = iniciar();
  const std::string recusado = "parâmetros da conexão recusados: ";
  struct Caso {
    std::string nome;
    std::optional<protocolo::Conexao> conexao;
    std::string erro;
  };
  std::vector<Caso> casos{
      {"sem parâmetros nem arquivo", std::nullopt,
       "este computador ainda não tem uma conexão guardada. Rode `tangerina conectar` com a sua conta"}};
  const std::vector<std::pair<std::string, std::string protocolo::Conexao::*>> campos{
      {"chave_publica_servidor", &protocolo::Conexao::ChavePublicaServidor},
      {"endpoint", &protocolo::Conexao::Endpoint},
      {"endereco_interno", &protocolo::Conexao::EnderecoInterno},
      {"resolvedor", &protocolo::Conexao::Resolvedor},
      {"servidor", &protocolo::Conexao::Servidor}};
  for (const auto& [nome, campo] : campos) {
    auto c = conexaoBoa();
    c.*campo += "\nPostUp = rm -rf /";
    casos.push_back({"linha em " + nome, c, recusado + "o campo " + nome + " tem um caractere de controle"});
  }
  auto nome = conexaoBoa();
  nome.Resolvedor = "dns.exemplo";
  casos.push_back({"resolvedor nome", nome, recusado + "o resolvedor \"dns.exemplo\" não é um endereço IP"});
  auto endereco = conexaoBoa();
  endereco.EnderecoInterno = "10.64.0.2/32 dev eth0";
  casos.push_back({"endereço com sobra", endereco,
                   recusado + "o endereço interno \"10.64.0.2/32 dev eth0\" não é uma lista de endereços IP"});
  // A malformed endpoint, a port out of range included, keeps its own answer and is not stored.
  for (const std::string& endpoint : std::vector<std::string>{"10.9.8.7", "10.9.8.7:0", "vpn.teste:70000", "-oProxyCommand=x:51820",
                                     "a b:51820", std::string(60000, 'a') + ":51820"}) {
    auto c = conexaoBoa();
    c.Endpoint = endpoint;
    casos.push_back({"endpoint " + endpoint.substr(0, 40), c, "endereço do servidor em formato inesperado"});
  }
  auto chave = conexaoBoa();
  chave.ChavePublicaServidor = "--help";
  casos.push_back({"chave", chave, recusado + "a chave pública do servidor \"--help\" não é uma chave WireGuard"});

  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Resposta r = conectar(d, caso.conexao);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Erro, caso.erro);
    Resposta s = comando(d, protocolo::Comando::Status);
    EXPECT_EQ(s.Situacao, "desligado");
    EXPECT_EQ(s.Servidor, "");
    EXPECT_FALSE(existe(arquivoConexao));
  }
  EXPECT_EQ(falsos_.Texto(), "");
  EXPECT_FALSE(existe(marcaVontade));
}

TEST_F(Conexoes, FalhasAntesDoTunelGuardamOsParametrosEVoltamADesligado) {
  auto& d = iniciar();
  struct Caso {
    std::string nome, endpoint, erro;
    bool semChave = false;
  };
  for (const Caso& caso : std::initializer_list<Caso>{
           {"nome que não existe", "servidor.invalid:51820",
            "não consegui descobrir o endereço do servidor servidor.invalid; confira a sua conexão"},
           {"sem chave", "10.9.8.7:51820", "este computador ainda não tem chave; entre na sua conta de novo", true},
       }) {
    SCOPED_TRACE(caso.nome);
    if (caso.semChave) {
      ASSERT_EQ(::unlink(arquivoChave.c_str()), 0);
    }
    auto c = conexaoBoa();
    c.Endpoint = caso.endpoint;
    Resposta r = conectar(d, c);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Erro, caso.erro);
    EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
    // Stored all the same, so that it is the one used next time.
    EXPECT_EQ(ler(arquivoConexao), comum::json::Codificar(c));
  }
  EXPECT_EQ(falsos_.Texto(), "");

  // A stored file that the same check refuses is not used either.
  auto ruim = conexaoBoa();
  ruim.Resolvedor = "dns.exemplo";
  ASSERT_TRUE(comum::SubstituirArquivo(arquivoConexao, comum::json::Codificar(ruim), 0600));
  Resposta r = conectar(d, std::nullopt);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Erro,
            "a configuração guardada foi recusada (o resolvedor \"dns.exemplo\" não é um endereço IP); rode "
            "`tangerina conectar` para regravá-la");
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
  EXPECT_EQ(falsos_.Texto(), "");
}

TEST_F(Conexoes, ConectaPeloNomeDoServidorEDesconectaTirandoARotaDeEscape) {
  // The server's name has an IPv6 address first and an IPv4 one second: the IPv4 one is used.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts", hostsAntes_ + "\nfd00::99 vpn.teste\n10.9.8.7 vpn.teste\n", 0644));
  auto& d = iniciar();
  auto c = conexaoBoa();
  c.Endpoint = "vpn.teste:51820";

  Resposta r = conectar(d, c);
  EXPECT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(r.Situacao, "conectado");
  EXPECT_EQ(r.Servidor, servidorSP);
  std::vector<std::string> esperado{"ip route show default"};
  esperado.insert(esperado.end(), subida.begin(), subida.end());
  EXPECT_EQ(falsos_.Chamadas(), esperado);
  EXPECT_EQ(ler(marcaVontade), "1");
  EXPECT_EQ(ler(arquivoConexao), comum::json::Codificar(c));
  // The private key reaches `wg` only through the file it reads; no log line carries it.
  EXPECT_EQ(d.Log().find("cHJpdmFkYURl"), std::string::npos);

  Resposta s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "conectado");
  EXPECT_EQ(s.Servidor, servidorSP);

  Resposta de_novo = conectar(d, conexaoBoa());
  EXPECT_TRUE(de_novo.Ok);
  EXPECT_EQ(de_novo.Situacao, "conectado");
  EXPECT_EQ(de_novo.Servidor, servidorSP);
  EXPECT_EQ(de_novo.Detalhe, "já estava conectado");

  // The DNS revert is held back so that "status" can be asked in the middle of the tear-down.
  falsos_.Roteiro(R"(if [ "$chave" = "resolvectl revert wg-tg" ]; then
  for i in $(seq 400); do [ -f /run/falsos/soltar ] && break; sleep 0.05; done
fi)");
  falsos_.Esquecer();
  auto descendo = std::async(std::launch::async, [&] { return comando(d, protocolo::Comando::Desconectar); });
  ASSERT_TRUE(esperar([&] { return falsos_.Chamou("resolvectl revert wg-tg"); })) << falsos_.Texto();
  s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "desligando");
  EXPECT_EQ(s.Servidor, servidorSP);
  teste::Shell("touch /run/falsos/soltar");
  Resposta fim = descendo.get();
  EXPECT_TRUE(fim.Ok);
  EXPECT_EQ(fim.Situacao, "desligado");
  // Torn down through the handle that raised it: no new home route lookup, escape route gone.
  EXPECT_EQ(falsos_.Chamadas(),
            (std::vector<std::string>{"resolvectl revert wg-tg", "ip link del wg-tg",
                                      "ip route del 10.9.8.7/32 via 10.0.0.1 dev eth0", "ip route flush cache"}));
  EXPECT_FALSE(existe(marcaVontade));
  s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "desligado");
  EXPECT_EQ(s.Servidor, "");

  // While "desligado" the whole tear-down runs anyway, on a fresh handle.
  falsos_.Esquecer();
  fim = comando(d, protocolo::Comando::Desconectar);
  EXPECT_TRUE(fim.Ok);
  EXPECT_EQ(fim.Situacao, "desligado");
  EXPECT_EQ(falsos_.Chamadas(), (std::vector<std::string>{"ip route show default", "resolvectl revert wg-tg",
                                                          "ip link del wg-tg", "ip route flush cache"}));
}

// The firewall's library waits on its socket with select(): with thousands of clients held,
// the descriptors it opens must still be below FD_SETSIZE, or the daemon aborts.
TEST_F(Conexoes, MilharesDeConexoesParadasNaoDerrubamConectarNemStatus) {
  constexpr rlim_t limite = 4096;
  rlimit meu{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &meu), 0);
  if (meu.rlim_max < limite) GTEST_SKIP() << "this machine allows only " << meu.rlim_max << " descriptors";
  meu.rlim_cur = std::max(meu.rlim_cur, limite);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &meu), 0);
  auto& d = iniciar(limite);
  std::vector<int> abertas;
  for (int i = 0; i < 2100; ++i) {
    const int fd = teste::ConectarUnix(d.Socket());
    if (fd < 0) break;
    abertas.push_back(fd);
  }
  ASSERT_EQ(abertas.size(), 2100u);
  // Every one of them accepted, all above FD_SETSIZE.
  std::size_t baixos = 0;
  ASSERT_TRUE(esperar([&] {
    baixos = 0;
    std::size_t altos = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(d.Pid()) + "/fd")) {
      (std::stoi(e.path().filename().string()) < FD_SETSIZE ? baixos : altos) += 1;
    }
    return altos >= 2100;
  }));
  EXPECT_LT(baixos, 100u);

  for (int vez = 0; vez < 2; ++vez) {
    Resposta r = conectar(d, conexaoBoa());
    EXPECT_TRUE(r.Ok) << r.Erro << d.Log();
    EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "conectado");
    EXPECT_TRUE(comando(d, protocolo::Comando::Desconectar).Ok);
    EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
  }
  for (int fd : abertas) ::close(fd);
  EXPECT_TRUE(d.EmExecucao()) << d.Log();
}

// A burst of "desconectar" runs as one or two tear-downs on a few threads; a "conectar" sent
// after it waits for those only, and "status" answers throughout.
TEST_F(Conexoes, RajadaDeDesconectarCompartilhaADescidaEConectarNaoEsperaCadaUma) {
  falsos_.Roteiro(R"(if [ "$chave" = "ip link del wg-tg" ]; then sleep 0.2; fi)");
  auto& d = iniciar();
  ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
  const int tarefasAntes = teste::TarefasQuandoQuieto(d.Pid());
  falsos_.Esquecer();

  const std::string pedido = "{\"versao\":1,\"comando\":\"desconectar\"}\n";
  std::vector<int> rajada;
  for (int i = 0; i < 60; ++i) {
    const int fd = teste::ConectarUnix(d.Socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, pedido.data(), pedido.size()), static_cast<ssize_t>(pedido.size()));
    rajada.push_back(fd);
  }
  ASSERT_TRUE(esperar([&] { return falsos_.Chamou("ip link del wg-tg"); })) << falsos_.Texto();
  EXPECT_LE(teste::TarefasDe(d.Pid()), tarefasAntes + 2 * static_cast<int>(tangerinad::TratadoresPorVaga));
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligando");

  Resposta r = conectar(d, conexaoBoa());
  EXPECT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(r.Situacao, "conectado");
  for (int fd : rajada) {
    protocolo::ConexaoUnix conexao(fd);
    conexao.DefinirPrazo(std::chrono::steady_clock::now() + 10s);
    protocolo::LeitorBufferizado leitor(conexao);
    auto resposta = protocolo::LerResposta(leitor);
    ASSERT_TRUE(resposta) << resposta.error().Texto();
    EXPECT_TRUE(resposta->Ok);
    EXPECT_EQ(resposta->Situacao, "desligado");
  }
  int descidas = 0;
  for (const auto& linha : falsos_.Chamadas()) descidas += linha == "ip link del wg-tg";
  EXPECT_LE(descidas, 3) << falsos_.Texto();
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "conectado");
}

// Lax modes left by an older install or a restore are closed before anything is read: at start,
// and again before the stored connection is read, each time with one log line.
TEST_F(Conexoes, PermissoesAbertasSaoFechadasAntesDeLer) {
  ASSERT_TRUE(comum::SubstituirArquivo(arquivoConexao, comum::json::Codificar(conexaoBoa()), 0644));
  ASSERT_EQ(::chmod("/etc/tangerina", 0755), 0);
  ASSERT_EQ(::chmod(arquivoChave.c_str(), 0644), 0);
  ASSERT_EQ(::chown(arquivoChave.c_str(), 1000, 1000), 0);
  const auto modo = [](const std::string& caminho) {
    struct stat st {};
    EXPECT_EQ(::stat(caminho.c_str(), &st), 0) << caminho;
    return std::pair<unsigned, unsigned>(st.st_mode & 07777, st.st_uid);
  };
  auto& d = iniciar();
  EXPECT_EQ(modo("/etc/tangerina"), (std::pair<unsigned, unsigned>(0700, 0)));
  EXPECT_EQ(modo(arquivoChave), (std::pair<unsigned, unsigned>(0600, 0)));
  EXPECT_EQ(modo(arquivoConexao), (std::pair<unsigned, unsigned>(0600, 0)));
  const std::string log = d.Log();
  EXPECT_NE(log.find(" permissões fechadas: /etc/tangerina (0755 -> 0700); "), std::string::npos) << log;
  EXPECT_NE(log.find("/etc/tangerina/privada.key (0644 -> 0600, dono 1000:1000 -> 0:0)"), std::string::npos) << log;
  EXPECT_NE(log.find("/etc/tangerina/conexao.json (0644 -> 0600)"), std::string::npos) << log;
  EXPECT_EQ(log.find("permissões fechadas"), log.rfind("permissões fechadas")) << log;

  ASSERT_EQ(::chmod(arquivoConexao.c_str(), 0666), 0);
  EXPECT_TRUE(conectar(d, std::nullopt).Ok);
  EXPECT_EQ(modo(arquivoConexao), (std::pair<unsigned, unsigned>(0600, 0)));
  EXPECT_TRUE(d.EsperarNoLog(" permissões fechadas: /etc/tangerina/conexao.json (0666 -> 0600)\n")) << d.Log();
}

TEST_F(Conexoes, SubidaQueFalhaDeixaComProblemaEAProximaTentativaVale) {
  falsos_.Roteiro(
      R"(case "$chave" in "ip link add wg-tg type wireguard") echo "RTNETLINK answers: Not supported"; exit 2;; esac)");
  auto& d = iniciar();
  Resposta r = conectar(d, conexaoBoa());
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Situacao, "com problema");
  EXPECT_EQ(r.Erro, "criar a interface (o kernel tem WireGuard?): exit status 2");
  Resposta s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "com problema");
  EXPECT_EQ(s.Servidor, "");
  EXPECT_FALSE(existe(marcaVontade));
  // Undone: DNS, the interface and the escape route.
  for (const char* linha :
       {"resolvectl revert wg-tg", "ip link del wg-tg", "ip route del 10.9.8.7/32 via 10.0.0.1 dev eth0"}) {
    EXPECT_TRUE(falsos_.Chamou(linha)) << linha << "\n" << falsos_.Texto();
  }

  falsos_.Roteiro("");
  r = conectar(d, std::nullopt);  // the parameters stored by the failed attempt
  EXPECT_TRUE(r.Ok) << r.Erro;
  EXPECT_EQ(r.Situacao, "conectado");
  EXPECT_TRUE(existe(marcaVontade));
}

TEST_F(Conexoes, DesconectarDuranteUmaSubidaLentaEsperaEDepoisDesfaz) {
  // `ip link set wg-tg up` holds the bring-up until the test lets it go.
  falsos_.Roteiro(R"(if [ "$chave" = "ip link set wg-tg up" ]; then
  for i in $(seq 400); do [ -f /run/falsos/soltar ] && break; sleep 0.05; done
fi)");
  auto& d = iniciar();
  auto subindo = std::async(std::launch::async, [&] { return conectar(d, conexaoBoa()); });
  ASSERT_TRUE(esperar([&] { return falsos_.Chamou("ip link set wg-tg up"); })) << falsos_.Texto();

  Resposta s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "conectando");
  Resposta outro = conectar(d, conexaoBoa());
  EXPECT_TRUE(outro.Ok);
  EXPECT_EQ(outro.Situacao, "conectando");
  EXPECT_EQ(outro.Detalhe, "já estava conectado");

  auto descendo = std::async(std::launch::async, [&] { return comando(d, protocolo::Comando::Desconectar); });
  esperarSituacao(d, "desligando");
  // It waits: nothing of the tear-down runs while the bring-up is under way.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(falsos_.Chamou("ip link del wg-tg")) << falsos_.Texto();
  teste::Shell("touch /run/falsos/soltar");

  Resposta conectou = subindo.get();
  Resposta desligou = descendo.get();
  EXPECT_FALSE(conectou.Ok);
  EXPECT_EQ(conectou.Erro, "a conexão foi desfeita por um pedido para desconectar que chegou enquanto ela subia");
  EXPECT_TRUE(desligou.Ok);
  EXPECT_EQ(desligou.Situacao, "desligado");

  const int fimDaSubida = falsos_.Indice("resolvectl domain wg-tg ~.");
  ASSERT_GE(fimDaSubida, 0) << falsos_.Texto();
  EXPECT_GT(falsos_.Indice("resolvectl revert wg-tg"), fimDaSubida) << falsos_.Texto();
  EXPECT_GT(falsos_.Indice("ip link del wg-tg"), fimDaSubida) << falsos_.Texto();
  EXPECT_TRUE(falsos_.Chamou("ip route del 10.9.8.7/32 via 10.0.0.1 dev eth0")) << falsos_.Texto();
  EXPECT_FALSE(existe(marcaVontade));
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
}

// A `wg` that never answers cannot hold the daemon: "status" answers without the byte count, as
// when `wg` fails, and "desconectar", which needs the lock "status" holds, completes soon after.
TEST_F(Conexoes, WgQueNaoRespondeNaoPrendeStatusNemDesconectar) {
  auto& d = iniciar();
  ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
  falsos_.Roteiro(R"(if [ "$chave" = "wg show wg-tg transfer" ]; then exec sleep 1000; fi)");
  const auto inicio = std::chrono::steady_clock::now();
  auto consultando = std::async(std::launch::async, [&] { return comando(d, protocolo::Comando::Status); });
  ASSERT_TRUE(esperar([&] { return falsos_.Chamou("wg show wg-tg transfer"); })) << falsos_.Texto();
  Resposta desligou = comando(d, protocolo::Comando::Desconectar);
  Resposta s = consultando.get();
  const auto decorrido = std::chrono::steady_clock::now() - inicio;

  EXPECT_TRUE(s.Ok) << s.Erro;
  EXPECT_EQ(s.Situacao, "conectado");
  EXPECT_EQ(s.RecebidoBytes, 0);
  EXPECT_TRUE(desligou.Ok) << desligou.Erro;
  EXPECT_EQ(desligou.Situacao, "desligado");
  // The probe was really stuck (it used its whole time), and no one waited much longer.
  EXPECT_GE(decorrido, tangerinad::PrazoDasSondas);
  EXPECT_LT(decorrido, tangerinad::PrazoDasSondas + comum::ToleranciaAoParar + 3s);
  EXPECT_TRUE(falsos_.Chamou("ip link del wg-tg")) << falsos_.Texto();
}

TEST_F(Conexoes, SigtermConectadoDesceEReconectaNoProximoInicio) {
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    falsos_.Esquecer();
    d.Sinal(SIGTERM);
    EXPECT_EQ(d.EsperarSaida(), 0);
    EXPECT_NE(d.Log().find("recebi terminated; desconectando antes de sair"), std::string::npos) << d.Log();
    for (const char* linha :
         {"resolvectl revert wg-tg", "ip link del wg-tg", "ip route del 10.9.8.7/32 via 10.0.0.1 dev eth0"}) {
      EXPECT_TRUE(falsos_.Chamou(linha)) << linha << "\n" << falsos_.Texto();
    }
    EXPECT_TRUE(existe(marcaVontade));
    EXPECT_FALSE(existe(marcaDNS));
  }
  falsos_.Esquecer();
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("reconectado (São Paulo 1)")) << d.Log();
  const std::string log = d.Log();
  EXPECT_LT(log.find("a conexão estava ligada quando o serviço parou; reconectando"), log.find("reconectado ("));
  EXPECT_EQ(log.find("havia uma conexão anterior"), std::string::npos) << log;
  EXPECT_TRUE(falsos_.Chamou("ip link add wg-tg type wireguard"));
  Resposta s = comando(d, protocolo::Comando::Status);
  EXPECT_EQ(s.Situacao, "conectado");
  EXPECT_EQ(s.Servidor, servidorSP);
}

TEST_F(Conexoes, SigkillConectadoEhDesfeitoEReconectadoNoProximoInicio) {
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    d.Sinal(SIGKILL);
    EXPECT_EQ(d.EsperarSaida(), 128 + SIGKILL);
    EXPECT_EQ(ler(marcaDNS), "systemd-resolved");
  }
  falsos_.Esquecer();
  auto& d = iniciar();
  EXPECT_NE(d.Log().find("havia uma conexão anterior não encerrada (DNS em modo systemd-resolved); desfazendo"),
            std::string::npos)
      << d.Log();
  ASSERT_TRUE(d.EsperarNoLog("reconectado (São Paulo 1)")) << d.Log();
  const int criada = falsos_.Indice("ip link add wg-tg type wireguard");
  ASSERT_GE(criada, 0) << falsos_.Texto();
  EXPECT_LT(falsos_.Indice("resolvectl revert wg-tg"), criada);
  EXPECT_LT(falsos_.Indice("ip link del wg-tg"), criada);
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "conectado");
}

TEST_F(Conexoes, MarcadorDeDNSDeUmaQuedaEhDesfeitoNoInicio) {
  ASSERT_TRUE(comum::CriarDiretorio("/run/tangerina", 0700));
  ASSERT_TRUE(comum::SubstituirArquivo(marcaDNS, "resolvconf\n", 0600));
  auto& d = iniciar();
  EXPECT_NE(d.Log().find("havia uma conexão anterior não encerrada (DNS em modo resolvconf); desfazendo"),
            std::string::npos)
      << d.Log();
  // The mode of the marker, not the one detected now, decides how DNS is undone.
  EXPECT_TRUE(falsos_.Chamou("resolvconf -d tun.wg-tg")) << falsos_.Texto();
  EXPECT_FALSE(falsos_.Chamou("resolvectl revert wg-tg")) << falsos_.Texto();
  EXPECT_TRUE(falsos_.Chamou("ip link del wg-tg")) << falsos_.Texto();
  EXPECT_FALSE(existe(marcaDNS));
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
  EXPECT_EQ(d.Log().find("reconectando"), std::string::npos);
}

TEST_F(Conexoes, InterfaceQueSobrouSemMarcadorEhDesfeitaNoInicio) {
  // Any kind of link will do: only its name is looked at.
  if (teste::Shell("/usr/sbin/ip link add wg-tg type bridge 2>/dev/null") != 0) {
    GTEST_SKIP() << "this kernel cannot make a bridge interface";
  }
  auto& d = iniciar();
  teste::Shell("/usr/sbin/ip link del wg-tg 2>/dev/null");
  EXPECT_NE(d.Log().find("havia uma conexão anterior não encerrada (a interface wg-tg ainda existe); desfazendo"),
            std::string::npos)
      << d.Log();
  EXPECT_TRUE(falsos_.Chamou("ip link del wg-tg")) << falsos_.Texto();
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
}

}  // namespace

namespace {

TEST_F(Conexoes, RetomadaQueFalhaSoDeixaORegistro) {
  ASSERT_TRUE(comum::CriarDiretorio("/run/tangerina", 0700));
  ASSERT_TRUE(comum::SubstituirArquivo(marcaVontade, "1", 0600));
  ASSERT_TRUE(comum::SubstituirArquivo(arquivoConexao, comum::json::Codificar(conexaoBoa()), 0600));
  ASSERT_EQ(::unlink(arquivoChave.c_str()), 0);
  auto& d = iniciar();
  ASSERT_TRUE(
      d.EsperarNoLog("não consegui reconectar agora: este computador ainda não tem chave; entre na sua conta "
                     "de novo"))
      << d.Log();
  EXPECT_NE(d.Log().find("a conexão estava ligada quando o serviço parou; reconectando"), std::string::npos);
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
  // A failed attempt leaves the wish to be connected as it was.
  EXPECT_TRUE(existe(marcaVontade));
}

}  // namespace

namespace {

// The firewall in the sandbox's kernel (the daemon runs in the test's network namespace).
bool bloqueado() {
  auto r = bloqueio::Ativo(bloqueio::NftReal);
  EXPECT_TRUE(r.has_value()) << r.error().Texto();
  return r.value_or(false);
}

TEST_F(Conexoes, BloqueioSoEnquantoConectado) {
  auto& d = iniciar();
  EXPECT_FALSE(bloqueado());
  ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
  EXPECT_TRUE(bloqueado());
  ASSERT_TRUE(comando(d, protocolo::Comando::Desconectar).Ok);
  EXPECT_FALSE(bloqueado());

  // A failed bring-up gives the machine back without it.
  falsos_.Roteiro(R"(case "$chave" in "ip link set wg-tg up") exit 2;; esac)");
  Resposta r = conectar(d, conexaoBoa());
  EXPECT_EQ(r.Situacao, "com problema");
  EXPECT_FALSE(bloqueado());

  // A stop with nothing connected leaves nothing.
  d.Sinal(SIGTERM);
  EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
  EXPECT_FALSE(bloqueado());
}

// The server a table lets through; none for the blocked policy (or no table).
std::optional<bloqueio::ServidorDaTabela> servidorNaTabela() {
  auto r = bloqueio::ServidorNaTabela(bloqueio::NftReal);
  EXPECT_TRUE(r.has_value()) << r.error().Texto();
  return r.value_or(std::nullopt);
}

std::string tabela() { return bloqueio::NftReal(bloqueio::LoteDeListagem()).value_or(""); }

TEST_F(Conexoes, ParadaConectadoDeixaARedeBloqueadaAteAReconexao) {
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    d.Sinal(SIGTERM);
    EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
    // The tunnel is down, and the wish stands: the blocked policy holds the machine.
    EXPECT_TRUE(falsos_.Chamou("ip link del wg-tg")) << falsos_.Texto();
    EXPECT_TRUE(bloqueado());
    EXPECT_FALSE(servidorNaTabela());
  }
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("reconectado (São Paulo 1)")) << d.Log();
  EXPECT_NE(d.Log().find("a rede estava bloqueada sem túnel; o bloqueio continua"), std::string::npos) << d.Log();
  EXPECT_TRUE(servidorNaTabela());
  // "desconectar" ends it, with the settings off.
  ASSERT_TRUE(comando(d, protocolo::Comando::Desconectar).Ok);
  EXPECT_FALSE(bloqueado());
}

TEST_F(Conexoes, ParadaSemVontadeNaoDeixaBloqueioEUmBloqueioSemAjusteSaiNoInicio) {
  // A blocked policy found at start with no wish and no setting asking for it goes.
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    d.Sinal(SIGTERM);
    EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
  }
  ASSERT_TRUE(comum::RemoverSeExistir("/run/tangerina/queria-conectado"));
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("nenhum ajuste pede a rede bloqueada sem túnel")) << d.Log();
  EXPECT_FALSE(bloqueado());
  // The package's removal: the stop leaves the machine as it was, though the wish stands.
  ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
  ASSERT_TRUE(comum::SubstituirArquivo("/run/tangerina/sair-sem-bloqueio", "", 0600));
  d.Sinal(SIGTERM);
  EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
  EXPECT_FALSE(bloqueado());
  EXPECT_FALSE(comum::HaAlgoEm("/run/tangerina/sair-sem-bloqueio"));
}

TEST_F(Conexoes, BloqueioSempreBloqueiaSemTunelEAReleituraLibera) {
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/tangerinad.conf",
                                       "# teste\nBloqueioSempre=sim\nApi=https://192.0.2.10:8443/v1\n", 0644));
  auto& d = iniciar();
  ASSERT_TRUE(esperar([] { return bloqueado(); })) << d.Log();
  EXPECT_FALSE(servidorNaTabela());
  EXPECT_NE(tabela().find("ip daddr 192.0.2.10 tcp dport 8443 accept"), std::string::npos) << tabela();
  // The early-boot rules are the same policy.
  auto boot = comum::LerArquivo("/etc/tangerina/bloqueio-no-boot.nft");
  ASSERT_TRUE(boot) << d.Log();
  EXPECT_NE(boot->find("tcp dport 8443 accept"), std::string::npos) << *boot;

  // Another program's flush is put back within a second.
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal));
  EXPECT_TRUE(esperar([] { return bloqueado(); }, 1s)) << d.Log();

  // Connected: the tunnel's table; after "desconectar", and after a failed bring-up, blocked.
  ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
  EXPECT_TRUE(servidorNaTabela());
  ASSERT_TRUE(comando(d, protocolo::Comando::Desconectar).Ok);
  EXPECT_TRUE(bloqueado());
  EXPECT_FALSE(servidorNaTabela());
  falsos_.Roteiro(R"(case "$chave" in "ip link set wg-tg up") exit 2;; esac)");
  EXPECT_FALSE(conectar(d, conexaoBoa()).Ok);
  EXPECT_TRUE(bloqueado());
  EXPECT_FALSE(servidorNaTabela());
  falsos_.Roteiro("");

  // Off, and reloaded: the network comes back and the boot leaves it alone.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/tangerinad.conf", "BloqueioSempre=nao\n", 0644));
  d.Sinal(SIGHUP);
  EXPECT_TRUE(esperar([] { return !bloqueado(); })) << d.Log();
  EXPECT_TRUE(esperar([] { return !comum::HaAlgoEm("/etc/tangerina/bloqueio-no-boot.nft"); })) << d.Log();
  // And on again.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/tangerinad.conf", "BloqueioSempre=sim\n", 0644));
  d.Sinal(SIGHUP);
  EXPECT_TRUE(esperar([] { return bloqueado(); })) << d.Log();
}

TEST_F(Conexoes, ConectarAoIniciarTentaDeNovoBloqueadoAteConseguir) {
  {
    // Stored by a first connection, then taken down: no wish.
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    ASSERT_TRUE(comando(d, protocolo::Comando::Desconectar).Ok);
    d.Sinal(SIGTERM);
    EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
  }
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/tangerinad.conf", "ConectarAoIniciar=sim\n", 0644));
  // The first attempts fail: the machine stays blocked between them.
  falsos_.Roteiro(R"(case "$chave" in "ip link set wg-tg up") exit 2;; esac)");
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("tento de novo em 1 s")) << d.Log();
  EXPECT_TRUE(bloqueado());
  EXPECT_FALSE(servidorNaTabela());
  falsos_.Roteiro("");
  ASSERT_TRUE(d.EsperarNoLog("conectado ao iniciar (São Paulo 1)", 15s)) << d.Log();
  esperarSituacao(d, "conectado");
  EXPECT_TRUE(servidorNaTabela());
}

TEST_F(Conexoes, BloqueioDeUmaQuedaFicaAteAReconexao) {
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
    d.Sinal(SIGKILL);
    EXPECT_EQ(d.EsperarSaida(), 128 + SIGKILL);
  }
  // Traffic stays blocked, not leaked, while nothing runs.
  EXPECT_TRUE(bloqueado());
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("reconectado (São Paulo 1)")) << d.Log();
  EXPECT_NE(d.Log().find("o bloqueio de tráfego fica até a reconexão"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("retirado"), std::string::npos) << d.Log();
  EXPECT_TRUE(bloqueado());
}

TEST_F(Conexoes, ServidorPorNomeEhReconectadoPeloEnderecoQueOBloqueioGuardou) {
  // Connected to a server given by name; then the daemon dies and the name no longer resolves,
  // as when the kept firewall lets no lookup out.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts", hostsAntes_ + "\n10.9.8.7 vpn.teste\n", 0644));
  auto c = conexaoBoa();
  c.Endpoint = "vpn.teste:51820";
  {
    auto& d = iniciar();
    ASSERT_TRUE(conectar(d, c).Ok);
    d.Sinal(SIGKILL);
    EXPECT_EQ(d.EsperarSaida(), 128 + SIGKILL);
  }
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts", hostsAntes_, 0644));
  falsos_.Esquecer();
  auto& d = iniciar();
  ASSERT_TRUE(d.EsperarNoLog("reconectado (São Paulo 1)")) << d.Log();
  EXPECT_NE(d.Log().find("usando 10.9.8.7, o endereço para o qual o bloqueio foi feito"), std::string::npos) << d.Log();
  EXPECT_TRUE(falsos_.Chamou("ip route add 10.9.8.7/32 via 10.0.0.1 dev eth0")) << falsos_.Texto();
  EXPECT_TRUE(bloqueado());
}

TEST_F(Conexoes, ConectarDeNovoComOTunelCaidoUsaOEnderecoGuardadoOuDesfazTudo) {
  // Connected by name; then the interface goes (as when its process dies) and cannot be raised
  // again, so the connection is held "com problema" with its firewall up, which lets no lookup
  // out: here the name simply no longer resolves.
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts", hostsAntes_ + "\n10.9.8.7 vpn.teste\n", 0644));
  auto c = conexaoBoa();
  c.Endpoint = "vpn.teste:51820";
  auto& d = iniciar();
  ASSERT_TRUE(conectar(d, c).Ok);
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/hosts", hostsAntes_, 0644));
  falsos_.Roteiro(R"(case "$chave" in "ip link add wg-tg type wireguard") exit 2;; esac)");
  // Any change of links wakes the watch, which finds the (fake) interface missing.
  ASSERT_EQ(teste::Shell("ip link add tg-teste type veth peer name tg-teste2 && ip link del tg-teste"), 0);
  // Each round waits for a failed attempt to raise it again: the next one is seconds away, so
  // it cannot slip in once the script lets bring-ups through.
  const auto falhouTentativa = [&](std::size_t vezes) {
    return esperar(
        [&] {
          const std::string log = d.Log();
          std::size_t n = 0;
          for (auto p = log.find("tentativa 1 de subir o túnel de novo falhou"); p != std::string::npos;
               p = log.find("tentativa 1 de subir o túnel de novo falhou", p + 1)) {
            ++n;
          }
          return n >= vezes;
        },
        20s);
  };
  ASSERT_TRUE(falhouTentativa(1)) << d.Log();
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "com problema");
  ASSERT_TRUE(bloqueado());

  // The user asks again for the same server: the address the held connection's table was made
  // for serves.
  falsos_.Roteiro("");
  falsos_.Esquecer();
  Resposta r = conectar(d, c);
  EXPECT_TRUE(r.Ok) << r.Erro << "\n" << d.Log();
  EXPECT_EQ(r.Situacao, "conectado");
  EXPECT_TRUE(falsos_.Chamou("ip route add 10.9.8.7/32 via 10.0.0.1 dev eth0")) << falsos_.Texto();

  // Held "com problema" again, the user asks for another server whose name cannot be looked
  // up: the attempt fails, and the held connection goes with it, firewall included, so
  // "desligado" is what the machine really is.
  falsos_.Roteiro(R"(case "$chave" in "ip link add wg-tg type wireguard") exit 2;; esac)");
  ASSERT_EQ(teste::Shell("ip link add tg-teste type veth peer name tg-teste2 && ip link del tg-teste"), 0);
  ASSERT_TRUE(falhouTentativa(2)) << d.Log();
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "com problema");
  falsos_.Roteiro("");
  falsos_.Esquecer();
  auto outro = c;
  outro.Endpoint = "outro.teste:51820";
  r = conectar(d, outro);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Erro, "não consegui descobrir o endereço do servidor outro.teste; confira a sua conexão");
  EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
  for (const char* linha :
       {"resolvectl revert wg-tg", "ip link del wg-tg", "ip route del 10.9.8.7/32 via 10.0.0.1 dev eth0"}) {
    EXPECT_TRUE(falsos_.Chamou(linha)) << linha << "\n" << falsos_.Texto();
  }
  EXPECT_FALSE(bloqueado());
}

TEST_F(Conexoes, BloqueioDeUmaQuedaSaiQuandoNaoHaReconexao) {
  struct Caso {
    std::string nome;
    std::string apagar;     // what is gone by the next start
    std::string registro;   // the log line that says why the firewall went
  } casos[] = {
      // Nothing to resume: the recovery takes the firewall with the rest.
      {"sem a marca", marcaVontade,
       "havia uma conexão anterior não encerrada (DNS em modo systemd-resolved); desfazendo"},
      // The resume fails: the firewall kept for it goes.
      {"sem a chave", arquivoChave, "bloqueio de tráfego retirado: a reconexão não aconteceu"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    {
      auto& d = iniciar();
      ASSERT_TRUE(conectar(d, conexaoBoa()).Ok);
      d.Sinal(SIGKILL);
      EXPECT_EQ(d.EsperarSaida(), 128 + SIGKILL);
    }
    ASSERT_TRUE(bloqueado());
    ASSERT_EQ(::unlink(c.apagar.c_str()), 0);
    auto& d = iniciar();
    ASSERT_TRUE(d.EsperarNoLog(c.registro)) << d.Log();
    EXPECT_TRUE(esperar([] { return !bloqueado(); })) << d.Log();
    EXPECT_EQ(comando(d, protocolo::Comando::Status).Situacao, "desligado");
    daemon_.reset();
    ASSERT_TRUE(comum::SubstituirArquivo(arquivoChave, "cHJpdmFkYURlVGVzdGVwcml2YWRhRGVUZXN0ZTEyMzQ=\n", 0600));
  }
}

}  // namespace
