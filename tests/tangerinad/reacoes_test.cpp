// The watch's policy, driven in-process: a connection raised on a machine that records, news
// handed to the watch one batch at a time from a script, and a clock the test moves. Each step
// checks what the watch did to the machine, what it logged, and when it asked to be woken (the
// limiter's state).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apoio/apoio.hpp"
#include "conexao_guardada.hpp"
#include "roteiro.hpp"
#include "servico.hpp"

namespace {

using namespace std::chrono_literals;
using protocolo::Situacao;
using Instante = std::chrono::steady_clock::time_point;

// Standard error, where the daemon logs, kept in a file while the test runs.
class Log {
 public:
  Log() {
    std::fflush(stderr);
    antes_ = ::dup(2);
    const int fd = ::open(arquivo_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Log() {
    ::dup2(antes_, 2);
    ::close(antes_);
  }
  std::string Texto() const { return apoio::ler(arquivo_).value_or(""); }
  bool Tem(const std::string& trecho) const { return Texto().find(trecho) != std::string::npos; }
  std::size_t Quantas(const std::string& trecho) const {
    const std::string t = Texto();
    std::size_t n = 0;
    for (auto p = t.find(trecho); p != std::string::npos; p = t.find(trecho, p + 1)) ++n;
    return n;
  }

 private:
  const char* arquivo_ = "/run/teste-reacoes-log";
  int antes_ = -1;
};

vigia::Rota padrao(std::string gateway, int saida) {
  vigia::Rota r;
  r.Familia = AF_INET;
  r.Tabela = RT_TABLE_MAIN;
  r.Tipo = RTN_UNICAST;
  r.Gateway = std::move(gateway);
  r.Saida = saida;
  return r;
}

// The machine: home via 192.168.7.1 on eth9, DNS through systemd-resolved, a kernel holding
// our table as the last transaction wrote it, and the tunnel's link.
struct Maquina {
  std::mutex mu;
  std::vector<std::string> comandos;
  std::size_t transacoes = 0;  // batches that replaced our table
  std::string tabela;          // what a listing of our table shows; empty: no table
  bool enlace = false;         // "wg-tg" exists
  std::set<std::string> falhas;
  std::vector<vigia::Rota> rotas = {padrao("192.168.7.1", 9)};
  std::chrono::milliseconds demoraDoWg{0};
  // Programs of the bring-up that take long (a slow `ip`, say), by command line.
  std::map<std::string, std::chrono::milliseconds> demoras;
  int listagensQueFalham = 0;  // the next listings of our table fail, the table being there
  std::string ultimoLote;      // the last batch that replaced our table
  sistema::ModoDNS modo = sistema::ModoResolved;
  Instante relogio = std::chrono::steady_clock::now();
  // The connection's watch (and the blocked policy's), and the policy's keeper, which follows
  // our table alone.
  teste::Roteiro roteiro;
  teste::Roteiro roteiroDaTabela;

  tangerinad::Maquina Seam() {
    return {
        .rodar = [this](std::string_view, const std::string& programa, const std::vector<std::string>& args,
                        comum::OpcoesDeExecucao) {
          std::string linha = programa;
          for (const auto& a : args) linha += " " + a;
          if (linha == "wg show wg-tg transfer") {
            std::this_thread::sleep_for(demoraDoWg);
            return comum::Execucao{"sPublicaDoServidor=\t77\t5\n", std::nullopt};
          }
          std::chrono::milliseconds demora{0};
          {
            std::lock_guard trava(mu);
            if (auto d = demoras.find(linha); d != demoras.end()) demora = d->second;
          }
          std::this_thread::sleep_for(demora);
          std::lock_guard trava(mu);
          comandos.push_back(linha);
          comum::Execucao r;
          if (falhas.contains(linha)) {
            r.saida = "RTNETLINK answers: Operation not supported\n";
            r.erro = comum::Erro("exit status 2");
            return r;
          }
          if (linha == "ip route show default") r.saida = "default via 192.168.7.1 dev eth9 proto dhcp metric 100\n";
          if (linha == "ip link add wg-tg type wireguard") enlace = true;
          if (linha == "ip link del wg-tg") enlace = false;
          return r;
        },
        .nft = [this](const std::string& lote) -> comum::Resultado<std::string> {
          std::lock_guard trava(mu);
          if (lote == bloqueio::LoteDeListagem()) {
            if (listagensQueFalham > 0) {
              --listagensQueFalham;
              return comum::Falhar("Operation not permitted");
            }
            if (tabela.empty()) return comum::Falhar("No such file or directory");
            return tabela;
          }
          if (lote == bloqueio::LoteDeConsulta()) return tabela.empty() ? "" : "table inet tangerina\n";
          if (lote == bloqueio::LoteDeRemocao()) {
            tabela.clear();
            return std::string();
          }
          ++transacoes;
          ultimoLote = lote;
          tabela = "table inet tangerina # transação " + std::to_string(transacoes);
          return std::string();
        },
        .rotas = [this](int) -> comum::Resultado<std::vector<vigia::Rota>> {
          std::lock_guard trava(mu);
          return rotas;
        },
        .nomeDaInterface = [](int indice) { return "eth" + std::to_string(indice); },
        .modoDNS = [this](const comum::Caminhos&) { return modo; },
        .existeEnlace = [this](const std::string& nome) {
          std::lock_guard trava(mu);
          return nome == "wg-tg" && enlace;
        },
        .enviadoPor = [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
        .abrirVigia = [this](const vigia::Opcoes& o) -> comum::Resultado<std::unique_ptr<vigia::Fonte>> {
          return o.Tabela && !o.Rede ? roteiroDaTabela.Fonte() : roteiro.Fonte();
        },
        .resolvedoresDaRede = nullptr,
        .consultar = nullptr,
        .agora = [this] {
          std::lock_guard trava(mu);
          return relogio;
        },
    };
  }

  // Another program's doing, and the clock.
  void Apagar() {
    std::lock_guard trava(mu);
    tabela.clear();
  }
  void Editar() {
    std::lock_guard trava(mu);
    tabela += "\nchain outra { }";
  }
  void Passar(std::chrono::milliseconds quanto) {
    std::lock_guard trava(mu);
    relogio += quanto;
  }
  Instante Agora() {
    std::lock_guard trava(mu);
    return relogio;
  }
  std::size_t Transacoes() {
    std::lock_guard trava(mu);
    return transacoes;
  }
  bool TemTabela() {
    std::lock_guard trava(mu);
    return !tabela.empty();
  }
  std::vector<std::string> Comandos() {
    std::lock_guard trava(mu);
    auto r = std::move(comandos);
    comandos.clear();
    return r;
  }
  void Falhar(const std::string& linha, bool falha) {
    std::lock_guard trava(mu);
    if (falha) {
      falhas.insert(linha);
    } else {
      falhas.erase(linha);
    }
  }
};

vigia::Ocorrencias apagada() {
  vigia::Ocorrencias o;
  o.MudancasNaTabela = {"a tabela foi apagada"};
  o.QuemMudouATabela = {"nft"};
  return o;
}

const std::string tabelaDeVolta =
    "outro programa mexeu no bloqueio de tráfego (a tabela foi apagada por \"nft\"); pus a tabela inteira de volta";

class Reacoes : public ::testing::Test {
 protected:
  void SetUp() override {
    apoio::recomecarRaiz();
    std::filesystem::create_directories(caminhos.Configuracao);
    std::ofstream(caminhos.Chave()) << "cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    // Never freed: the watch runs on a task of its own that may outlive the test body.
    static auto& vivos = *new std::vector<std::pair<Maquina*, tangerinad::Servico*>>;
    m = new Maquina;
    servico = new tangerinad::Servico(caminhos, m->Seam());
    vivos.emplace_back(m, servico);
  }
  static protocolo::Pedido pedidoDeConectar() {
    protocolo::Pedido pedido;
    pedido.Versao = protocolo::VersaoDoProtocolo;
    pedido.Comando = "conectar";
    pedido.Conexao = protocolo::Conexao{"sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=", "203.0.113.7:51820",
                                        "10.8.0.2/32", "10.8.0.1", "São Paulo 1"};
    return pedido;
  }
  // Connected, the watch started and waiting for its first wake-up.
  void conectar() {
    auto r = servico->conectar(pedidoDeConectar());
    ASSERT_TRUE(r.Ok) << r.Erro;
    // The escape route the bring-up added, as the kernel lists it.
    vigia::Rota escape = padrao("192.168.7.1", 9);
    escape.Prefixo = 32;
    escape.Destino = "203.0.113.7";
    std::lock_guard trava(m->mu);
    m->rotas.push_back(escape);
  }
  Situacao situacao() { return servico->estado.Travar()->situacao; }
  const comum::Caminhos caminhos = apoio::caminhosNaRaiz();
  // The scripted source's batch, handled, in at most a second of the test's own time: news of
  // our table to the keeper's watch, the rest to the connection's.
  void entregar(vigia::Ocorrencias o) {
    const bool daTabela = !o.MudancasNaTabela.empty() || o.TabelaIncerta;
    const auto inicio = std::chrono::steady_clock::now();
    ASSERT_TRUE((daTabela ? m->roteiroDaTabela : m->roteiro).Entregar(std::move(o)));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  }
  // The moment asked for came, for both watches.
  void despertar() {
    ASSERT_TRUE(m->roteiroDaTabela.Despertar());
    ASSERT_TRUE(m->roteiro.Despertar());
  }
  void TearDown() override {
    (void)servico->desconectar();
    EXPECT_TRUE(m->roteiro.Terminou());
  }

  Log log;
  Maquina* m = nullptr;
  tangerinad::Servico* servico = nullptr;
};

TEST_F(Reacoes, CadaNoticiaLevaAoSeuPasso) {
  conectar();
  const auto depoisDaSubida = m->Transacoes();
  ASSERT_EQ(depoisDaSubida, 1u);
  m->Comandos();
  // The start compares the table with the listing the bring-up took: as we left it.
  ASSERT_TRUE(m->roteiro.EsperarPedido().has_value());
  despertar();
  EXPECT_EQ(m->Transacoes(), depoisDaSubida);

  // Table flushed: put back whole, at once; nothing else runs.
  m->Apagar();
  entregar(apagada());
  EXPECT_TRUE(m->TemTabela());
  EXPECT_EQ(m->Transacoes(), depoisDaSubida + 1);
  EXPECT_TRUE(m->Comandos().empty());
  EXPECT_EQ(log.Quantas(tabelaDeVolta), 1u);

  // Uplink moved: the escape route follows the new default route, and the peer's endpoint is set again.
  {
    std::lock_guard trava(m->mu);
    vigia::Rota escape = padrao("10.1.1.1", 3);
    escape.Prefixo = 32;
    escape.Destino = "203.0.113.7";
    m->rotas = {padrao("10.1.1.1", 3), escape};
  }
  vigia::Ocorrencias rede;
  rede.Rede = true;
  entregar(rede);
  EXPECT_EQ(m->Comandos(),
            (std::vector<std::string>{"ip route replace 203.0.113.7/32 via 10.1.1.1 dev eth3",
                                      "wg set wg-tg peer sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB= endpoint "
                                      "203.0.113.7:51820",
                                      // and the peer's endpoint is looked at for a loop through the tunnel
                                      "wg show wg-tg endpoints"}));
  EXPECT_TRUE(log.Tem("a rede mudou: a rota para o servidor agora sai por eth3 via 10.1.1.1"));

  // Resolver restarted (its bus name back): the tunnel's DNS set again, domain first.
  vigia::Ocorrencias resolver;
  resolver.NomesQueVoltaram = {"org.freedesktop.resolve1"};
  entregar(resolver);
  EXPECT_EQ(m->Comandos(),
            (std::vector<std::string>{"resolvectl domain wg-tg ~.", "resolvectl dns wg-tg 10.8.0.1"}));
  EXPECT_TRUE(log.Tem("o systemd-resolved reiniciou; configurei de novo o DNS do túnel em wg-tg"));

  // A file of nobody's concern and a tick: nothing.
  vigia::Ocorrencias outro;
  outro.Arquivos = {"/etc/hosts"};
  entregar(outro);
  EXPECT_TRUE(m->Comandos().empty());

  // Tunnel gone: "com problema" at once, the first attempt a second later, not before.
  {
    std::lock_guard trava(m->mu);
    m->enlace = false;
  }
  vigia::Ocorrencias caiu;
  caiu.Rede = true;
  caiu.EnlacesRemovidos = {"wg-tg"};
  m->roteiro.EsquecerPedido();
  entregar(caiu);
  EXPECT_EQ(situacao(), Situacao::ComProblema);
  EXPECT_TRUE(log.Tem("o túnel caiu (a interface wg-tg sumiu); o bloqueio continua e vou subi-lo de novo"));
  EXPECT_EQ(m->roteiro.Pedido(), m->Agora() + 1s);
  // Only the look at the peer's endpoint that any network news brings: no attempt yet.
  EXPECT_EQ(m->Comandos(), std::vector<std::string>{"wg show wg-tg endpoints"});
  m->Passar(1s);
  despertar();
  EXPECT_EQ(situacao(), Situacao::Conectado);
  const auto religar = m->Comandos();
  ASSERT_FALSE(religar.empty());
  EXPECT_EQ(religar.front(), "ip link add wg-tg type wireguard");
  EXPECT_TRUE(log.Tem("túnel de pé de novo na tentativa 1; conectado"));
}

// The tunnel cannot be raised for 40 s while another program flushes the ruleset again and
// again: every flush is answered at once (the watch never sleeps between attempts), the
// attempts double their pause, and the tunnel comes back when raising works again.
TEST_F(Reacoes, TunelQueNaoSobePor40sEnquantoApagamATabela) {
  conectar();
  despertar();
  m->Comandos();
  // Neither the kernel nor wireguard-go (when this machine has it) can make the interface.
  const std::string userspace = "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wg-tg";
  m->Falhar("ip link add wg-tg type wireguard", true);
  m->Falhar(userspace, true);
  {
    std::lock_guard trava(m->mu);
    m->enlace = false;
  }
  vigia::Ocorrencias caiu;
  caiu.Rede = true;
  caiu.EnlacesRemovidos = {"wg-tg"};
  entregar(caiu);
  ASSERT_EQ(situacao(), Situacao::ComProblema) << log.Texto();

  const Instante inicio = m->Agora();
  std::vector<long> pausas;
  int apagadas = 0;
  while (m->Agora() - inicio < 40s) {
    const auto pedido = m->roteiro.Pedido();
    ASSERT_TRUE(pedido.has_value());
    const auto pausa = std::chrono::duration_cast<std::chrono::seconds>(*pedido - m->Agora());
    pausas.push_back(pausa.count());
    // Halfway through each pause, another program flushes: back in the same batch.
    m->Passar(pausa / 2);
    m->Apagar();
    const auto antes = m->Transacoes();
    entregar(apagada());
    ++apagadas;
    EXPECT_TRUE(m->TemTabela());
    EXPECT_EQ(m->Transacoes(), antes + 1);
    EXPECT_EQ(m->roteiro.Pedido(), pedido) << "a flush does not move the next attempt";
    m->Passar(pausa - pausa / 2);
    despertar();
    EXPECT_EQ(situacao(), Situacao::ComProblema);
  }
  EXPECT_EQ(pausas, (std::vector<long>{1, 2, 4, 8, 16, 32}));
  EXPECT_TRUE(log.Tem("tentativa 5 de subir o túnel de novo falhou: criar a interface (o kernel tem WireGuard?): "
                      "exit status 2; próxima em 32 s"));
  EXPECT_EQ(log.Quantas(tabelaDeVolta), static_cast<std::size_t>(apagadas));

  m->Falhar("ip link add wg-tg type wireguard", false);
  m->Falhar(userspace, false);
  m->Passar(std::chrono::duration_cast<std::chrono::milliseconds>(*m->roteiro.Pedido() - m->Agora()));
  despertar();
  EXPECT_EQ(situacao(), Situacao::Conectado);
  EXPECT_TRUE(log.Tem("túnel de pé de novo na tentativa 7; conectado"));
}

// Another program edits our table after the bring-up's transaction and before the watcher
// follows the table: no news will ever say so, and the start puts it back.
TEST_F(Reacoes, TabelaEditadaAntesDaVigiaComecar) {
  conectar();
  m->Editar();
  despertar();
  EXPECT_EQ(m->Transacoes(), 2u);
  EXPECT_TRUE(log.Tem("outro programa mexeu no bloqueio de tráfego (a tabela não estava como a deixei); pus a "
                      "tabela inteira de volta"));
  // ...and from then on it is as we left it.
  despertar();
  EXPECT_EQ(m->Transacoes(), 2u);
}

// Ten put-backs within ten seconds, then the watch waits for the window, says so once, and
// asks to be woken when it has room.
TEST_F(Reacoes, BrigaPelaTabelaEsperaAJanela) {
  conectar();
  despertar();
  for (int i = 0; i < 10; ++i) {
    m->Apagar();
    entregar(apagada());
    m->Passar(100ms);
  }
  EXPECT_EQ(m->Transacoes(), 11u);
  const Instante primeira = m->Agora() - 1000ms;
  m->Apagar();
  entregar(apagada());
  m->Apagar();
  entregar(apagada());
  EXPECT_FALSE(m->TemTabela());
  EXPECT_EQ(m->Transacoes(), 11u);
  EXPECT_EQ(log.Quantas("o bloqueio de tráfego foi desfeito por outro programa 10 vezes em 10 s; espero antes de "
                        "pô-lo de volta (as rotas e o DNS continuam como estão)"),
            1u);
  EXPECT_EQ(m->roteiroDaTabela.Pedido(), primeira + 10s);
  m->Passar(std::chrono::duration_cast<std::chrono::milliseconds>(*m->roteiroDaTabela.Pedido() - m->Agora()));
  despertar();
  EXPECT_TRUE(m->TemTabela());
  EXPECT_EQ(m->Transacoes(), 12u);
}

// A plain resolver file rewritten by another program: ours again each time, until five
// rewrites in thirty seconds; then the other program's file is kept for the tear-down, and ours
// goes back once the window has room.
TEST_F(Reacoes, ArquivoDoResolvedorReescritoAteAJanelaEncher) {
  m->modo = sistema::ModoArquivo;
  apoio::escrever(caminhos.ResolvConf, "nameserver 192.168.7.1\n");
  conectar();
  despertar();
  const std::string nosso = apoio::ler(caminhos.ResolvConf).value_or("");
  ASSERT_NE(nosso.find("10.8.0.1"), std::string::npos) << nosso;
  vigia::Ocorrencias arquivo;
  arquivo.Arquivos = {caminhos.ResolvConf};
  for (int i = 0; i < 5; ++i) {
    apoio::escrever(caminhos.ResolvConf, "nameserver 192.168.7.1\n");
    entregar(arquivo);
    EXPECT_EQ(apoio::ler(caminhos.ResolvConf), nosso);
    m->Passar(1s);
  }
  EXPECT_EQ(log.Quantas("outro programa mexeu no " + caminhos.ResolvConf), 5u);
  apoio::escrever(caminhos.ResolvConf, "nameserver 192.168.7.254\n");
  m->roteiro.EsquecerPedido();
  entregar(arquivo);
  EXPECT_EQ(apoio::ler(caminhos.ResolvConf), "nameserver 192.168.7.254\n");
  EXPECT_TRUE(log.Tem("paro de disputá-lo até a janela passar"));
  // Woken when the first of the five leaves the window.
  const auto pedido = m->roteiro.Pedido();
  ASSERT_TRUE(pedido.has_value());
  EXPECT_EQ(*pedido, m->Agora() - 5s + 30s);
  m->Passar(std::chrono::duration_cast<std::chrono::milliseconds>(*pedido - m->Agora()));
  despertar();
  EXPECT_EQ(apoio::ler(caminhos.ResolvConf), nosso);
  EXPECT_TRUE(log.Tem("ficou 30 s sem disputa; voltei a pôr o DNS do túnel nele"));
  // The tear-down gives back what the other program wrote last.
  (void)servico->desconectar();
  EXPECT_EQ(apoio::ler(caminhos.ResolvConf), "nameserver 192.168.7.254\n");
}

// Status in a tight loop, each answer holding the situation's lock while a slow `wg` runs:
// the table is still back at once after every flush.
TEST_F(Reacoes, StatusSemPararNaoAtrasaATabela) {
  conectar();
  despertar();
  // Longer than the second a flush may stand: a repair that waited behind one answer would show.
  m->demoraDoWg = 1500ms;
  std::atomic<bool> parar = false;
  std::atomic<int> respostas = 0;
  std::thread status([&] {
    while (!parar) {
      (void)servico->status();
      ++respostas;
    }
  });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    m->Apagar();
    entregar(apagada());
    EXPECT_TRUE(m->TemTabela());
    m->Passar(2s);
  }
  parar = true;
  status.join();
  EXPECT_GT(respostas.load(), 0);
  EXPECT_EQ(m->Transacoes(), 6u);
}

// The table is the keeper's, not the operation's: a flush while a bring-up's program takes
// long is put back at once, with the policy in force at that moment (the blocked one before the
// bring-up's firewall step, the tunnel's after it).
TEST_F(Reacoes, TabelaDeVoltaEnquantoUmProgramaDaSubidaDemora) {
  struct Caso {
    const char* nome;
    bool bloqueadaAntes;
    const char* lento;
    bool tunelEmVigor;  // whether the table put back is the tunnel's
  };
  const Caso casos[] = {
      {"livre, a interface demora", false, "ip link add wg-tg type wireguard", true},
      {"bloqueada, a rota de casa demora", true, "ip route show default", false},
      {"bloqueada, a interface demora", true, "ip link add wg-tg type wireguard", true},
  };
  bool primeiro = true;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    if (!primeiro) {
      TearDown();
      SetUp();
    }
    primeiro = false;
    if (caso.bloqueadaAntes) {
      apoio::escrever(ajustes::Caminho, "BloqueioSempre=sim\n");
      servico->recarregarAjustes();
      ASSERT_TRUE(servico->bloqueioSemTunel().has_value()) << log.Texto();
    }
    {
      std::lock_guard trava(m->mu);
      m->demoras[caso.lento] = 3000ms;
    }
    auto conectando = std::async(std::launch::async, [this] { conectar(); });
    // Into the slow program: its command line is recorded once it ends, so wait on the clock.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(conectando.wait_for(0ms), std::future_status::timeout);
    const auto antes = m->Transacoes();
    m->Apagar();
    entregar(apagada());
    EXPECT_TRUE(m->TemTabela());
    EXPECT_EQ(m->Transacoes(), antes + 1);
    {
      std::lock_guard trava(m->mu);
      EXPECT_EQ(m->ultimoLote.find("203.0.113.7") != std::string::npos, caso.tunelEmVigor) << m->ultimoLote;
    }
    EXPECT_EQ(conectando.wait_for(0ms), std::future_status::timeout) << "put back before the program ended";
    conectando.get();
    EXPECT_EQ(situacao(), Situacao::Conectado);
    std::filesystem::remove(ajustes::Caminho);
  }
}

// Several members asking status while `wg` is slow: the answers run side by side, none waits
// for another.
TEST_F(Reacoes, StatusLadoALadoComWgLento) {
  conectar();
  m->demoraDoWg = 1500ms;
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<std::future<protocolo::Resposta>> respostas;
  for (int i = 0; i < 4; ++i) respostas.push_back(std::async(std::launch::async, [this] { return servico->status(); }));
  for (auto& r : respostas) EXPECT_EQ(r.get().RecebidoBytes, 77);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
}

// A listing of our table that fails is no edit by another program: after our own transaction it
// leaves the reference unknown (the next look takes the table as it is), and on news it is
// tried again later, the table left alone while nftables cannot answer.
TEST_F(Reacoes, ListagemQueFalhaNaoEhEdicaoDeOutroPrograma) {
  {
    std::lock_guard trava(m->mu);
    m->listagensQueFalham = 1;  // the one right after the bring-up's transaction
  }
  conectar();
  despertar();
  EXPECT_EQ(m->Transacoes(), 1u);
  EXPECT_FALSE(log.Tem("outro programa mexeu no bloqueio"));

  {
    std::lock_guard trava(m->mu);
    m->listagensQueFalham = 1;
  }
  m->roteiroDaTabela.EsquecerPedido();
  vigia::Ocorrencias incerta;
  incerta.TabelaIncerta = true;
  entregar(incerta);
  EXPECT_EQ(m->Transacoes(), 1u);
  EXPECT_TRUE(log.Tem("não consegui ler o bloqueio de tráfego: Operation not permitted"));
  ASSERT_TRUE(m->roteiroDaTabela.Pedido().has_value()) << "looked at again later";
  m->Passar(std::chrono::duration_cast<std::chrono::milliseconds>(*m->roteiroDaTabela.Pedido() - m->Agora()));
  despertar();
  EXPECT_EQ(m->Transacoes(), 1u);
  EXPECT_FALSE(log.Tem("outro programa mexeu no bloqueio"));
}

// The marker of the wish to be connected decides what a restart does: when it cannot be written
// the connection still comes up, but the answer and the log say so.
TEST_F(Reacoes, MarcadorDaVontadeQueNaoSeEscreve) {
  // A directory, not empty, stands where the marker goes: it cannot be replaced.
  std::filesystem::create_directories(caminhos.Vontade() + "/dentro");
  auto r = servico->conectar(pedidoDeConectar());
  ASSERT_TRUE(r.Ok) << r.Erro;
  const std::string aviso = "não consegui guardar em " + caminhos.Vontade() +
                            " que a conexão deve continuar: um reinício do serviço não vai reconectar nem manter a "
                            "rede bloqueada";
  EXPECT_EQ(r.Detalhe.rfind(aviso, 0), 0u) << r.Detalhe;
  EXPECT_TRUE(log.Tem(aviso));
  std::filesystem::remove_all(caminhos.Vontade());
}

// The start's tries (ConectarAoIniciar) give way to the user: a "desconectar" during a slow
// attempt ends them, and no attempt connects after it; a reload that turns the setting off ends
// them during a pause.
TEST_F(Reacoes, TentativasDoInicioCedemAoUsuario) {
  ASSERT_TRUE(tangerinad::gravarConexao(caminhos, {"sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=",
                                                   "203.0.113.7:51820", "10.8.0.2/32", "10.8.0.1", "São Paulo 1"}));
  const std::string userspace = "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wg-tg";
  m->Falhar("ip link add wg-tg type wireguard", true);
  m->Falhar(userspace, true);
  const auto tentativas = [&] {
    std::lock_guard trava(m->mu);
    return std::count(m->comandos.begin(), m->comandos.end(), "ip link add wg-tg type wireguard");
  };

  // A slow attempt overtaken by "desconectar".
  apoio::escrever(ajustes::Caminho, "ConectarAoIniciar=sim\n");
  servico->carregarAjustes();
  {
    std::lock_guard trava(m->mu);
    m->demoras["ip link add wg-tg type wireguard"] = 2000ms;
  }
  auto tentando = std::async(std::launch::async, [this] { servico->conectarAoIniciar(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(servico->desconectar().Ok);
  ASSERT_EQ(tentando.wait_for(3s), std::future_status::ready) << log.Texto();
  std::this_thread::sleep_for(1500ms);  // longer than the first pause
  EXPECT_EQ(tentativas(), 1);
  EXPECT_EQ(situacao(), Situacao::Desligado);
  EXPECT_TRUE(log.Tem("ConectarAoIniciar: deixei de tentar"));

  // A reload during the pause between two quick attempts.
  {
    std::lock_guard trava(m->mu);
    m->demoras.clear();
  }
  tentando = std::async(std::launch::async, [this] { servico->conectarAoIniciar(); });
  std::this_thread::sleep_for(300ms);  // the first attempt failed; the first pause (1 s) runs
  apoio::escrever(ajustes::Caminho, "ConectarAoIniciar=nao\n");
  const auto recarga = std::chrono::steady_clock::now();
  servico->recarregarAjustes();
  ASSERT_EQ(tentando.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - recarga, 500ms);
  EXPECT_EQ(tentativas(), 2);
  std::filesystem::remove(ajustes::Caminho);
}

}  // namespace
