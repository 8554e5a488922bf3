// The event stream: numbered lines in the order of the changes, also under a burst from many
// threads; a watcher that never reads costs the others nothing and, when it reads again, finds
// a line saying it fell behind and the whole state; a limit of watchers per user; and the end
// of the stream when the daemon stops, after the last changes.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acompanhantes.hpp"
#include "amostras.hpp"
#include "bloqueio/bloqueio.hpp"
#include "daemon.hpp"
#include "escutar.hpp"
#include "falsos.hpp"
#include "laco.hpp"
#include "servico.hpp"

using namespace teste;
using namespace std::chrono_literals;

namespace {

const std::string pedidoDeAcompanhar = "{\"versao\":1,\"comando\":\"acompanhar\"}\n";

// One connection that asked for the stream, read line by line.
class Acompanhante {
 public:
  explicit Acompanhante(const std::string& socket) : fd_(ConectarUnix(socket)) {
    if (fd_ >= 0) (void)!::write(fd_, pedidoDeAcompanhar.data(), pedidoDeAcompanhar.size());
  }
  ~Acompanhante() { Fechar(); }
  void Fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Conectado() const { return fd_ >= 0; }

  // The next whole line, or nullopt at the end of the stream or when `limite` passes.
  std::optional<std::string> Linha(std::chrono::milliseconds limite = 10s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (const auto lf = lido_.find('\n'); lf != std::string::npos) {
        std::string linha = lido_.substr(0, lf + 1);
        lido_.erase(0, lf + 1);
        return linha;
      }
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (resta <= 0ms || fimDoFluxo_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        fimDoFluxo_ = true;
        continue;
      }
      lido_.append(buf, static_cast<std::size_t>(n));
    }
  }
  protocolo::Evento Evento(std::chrono::milliseconds limite = 10s) {
    auto linha = Linha(limite);
    EXPECT_TRUE(linha.has_value()) << "a linha não chegou";
    auto e = comum::json::Decodificar<protocolo::Evento>(linha.value_or("{}"));
    EXPECT_TRUE(e.has_value()) << linha.value_or("");
    return e.value_or(protocolo::Evento{});
  }
  // True when the stream ends (and nothing else comes) within `limite`.
  bool Terminou(std::chrono::milliseconds limite = 5s) {
    auto linha = Linha(limite);
    EXPECT_FALSE(linha.has_value()) << *linha;
    return fimDoFluxo_ && !linha;
  }

 private:
  int fd_;
  std::string lido_;
  bool fimDoFluxo_ = false;
};

// Checks what a watcher got against the stream's promise: it starts with the whole state, and
// every numbered line is one more than the line before it, except right after a line saying it
// fell behind, where the whole state numbered with the last change comes. Returns how many
// "atrasado" lines there were.
int verificarSequencia(const std::vector<protocolo::Evento>& eventos) {
  EXPECT_FALSE(eventos.empty());
  if (eventos.empty()) return 0;
  EXPECT_EQ(eventos[0].Tipo, "estado");
  std::uint64_t ultimo = eventos[0].Numero.value_or(0);
  int atrasos = 0;
  for (std::size_t i = 1; i < eventos.size(); ++i) {
    const auto& e = eventos[i];
    if (e.Tipo == "atrasado") {
      ++atrasos;
      EXPECT_FALSE(e.Numero.has_value());
      EXPECT_GT(e.Perdidos, 0u);
      EXPECT_LT(i + 1, eventos.size()) << "depois do atraso vem o estado inteiro";
      if (i + 1 < eventos.size()) {
        EXPECT_EQ(eventos[i + 1].Tipo, "estado");
        EXPECT_EQ(eventos[i + 1].Numero.value_or(0), ultimo + e.Perdidos);
        ultimo = eventos[i + 1].Numero.value_or(0);
        ++i;
      }
      continue;
    }
    EXPECT_NE(e.Tipo, "estado") << "o estado inteiro só vem no começo e depois de um atraso";
    EXPECT_EQ(e.Numero.value_or(0), ultimo + 1) << "linha " << i;
    ultimo = e.Numero.value_or(0);
  }
  return atrasos;
}

// The daemon's service and request loop in this process, so the test publishes changes itself.
class NoProcesso : public testing::Test {
 protected:
  void SetUp() override {
    GarantirGrupo();
    auto o = tangerinad::escutar(socket);
    ASSERT_TRUE(o) << o.error().Texto();
    ouvinte_ = std::move(*o);
    laco_ = std::async(std::launch::async, [this] { tangerinad::lacoDeAceitacao(servico, *ouvinte_); });
  }
  void TearDown() override {
    ouvinte_->Fechar();
    EXPECT_EQ(laco_.wait_for(5s), std::future_status::ready);
  }

  const std::string socket = "/run/eventos-teste/tangerinad.sock";
  tangerinad::Servico servico;

 private:
  std::unique_ptr<tangerinad::Ouvinte> ouvinte_;
  std::future<void> laco_;
};

}  // namespace

TEST_F(NoProcesso, QuemNaoLeNaoAtrasaOsOutrosEAoVoltarSabeQuePerdeuLinhas) {
  Acompanhante rapido(socket), parado(socket);
  ASSERT_TRUE(rapido.Conectado() && parado.Conectado());
  std::vector<protocolo::Evento> vistos{rapido.Evento()};
  ASSERT_EQ(vistos[0].Tipo, "estado");
  EXPECT_EQ(vistos[0].Situacao, "desligado");
  EXPECT_EQ(vistos[0].Bloqueado, std::optional<bool>(false));

  // Far more than the publisher keeps and the stuck watcher's socket holds, at a pace the
  // reading watcher keeps up with.
  constexpr int lotes = 30, porLote = 100;
  for (int l = 0; l < lotes; ++l) {
    for (int i = 0; i < porLote; ++i) servico.eventos.RedeMudou("eth" + std::to_string(l), std::to_string(i));
    for (int i = 0; i < porLote; ++i) vistos.push_back(rapido.Evento());
  }
  // A stuck watcher holds up no request either.
  const auto antes = std::chrono::steady_clock::now();
  auto status = Trocar(socket, "{\"versao\":1,\"comando\":\"status\"}\n", 5s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"situacao\":\"desligado\""), std::string::npos) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);

  // A burst from many threads at once: one numbering, each thread's changes in its order.
  constexpr int threads = 4, porThread = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < porThread; ++i) servico.eventos.RedeMudou("t" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& t : ts) t.join();
  std::map<std::string, int> proximoDe;
  for (int i = 0; i < threads * porThread; ++i) {
    vistos.push_back(rapido.Evento());
    const auto& e = vistos.back();
    EXPECT_EQ(e.Tipo, "rede");
    EXPECT_EQ(e.Gateway, std::to_string(proximoDe[e.Saida]++)) << e.Saida;
  }
  EXPECT_EQ(verificarSequencia(vistos), 0);
  const std::uint64_t total = lotes * porLote + threads * porThread;
  EXPECT_EQ(vistos.back().Numero, total);

  // The stuck one reads at last: what its socket held, a line saying how much it missed, and
  // the state as it is now; then changes go on as for anyone.
  std::vector<protocolo::Evento> doParado;
  while (doParado.empty() || doParado.back().Tipo != "estado" || doParado.size() == 1) {
    doParado.push_back(parado.Evento());
    ASSERT_LT(doParado.size(), total + 3);
  }
  EXPECT_EQ(verificarSequencia(doParado), 1);
  EXPECT_EQ(doParado.back().Numero, total);
  servico.eventos.AjustesRelidos();
  for (Acompanhante* a : {&rapido, &parado}) {
    const auto e = a->Evento();
    EXPECT_EQ(e.Tipo, "ajustes");
    EXPECT_EQ(e.Numero, total + 1);
  }
}

TEST_F(NoProcesso, CadaUsuarioTemUmLimiteDeAcompanhantes) {
  std::vector<std::unique_ptr<Acompanhante>> abertos;
  for (std::size_t i = 0; i < tangerinad::AcompanhantesPorUsuario; ++i) {
    abertos.push_back(std::make_unique<Acompanhante>(socket));
    EXPECT_EQ(abertos.back()->Evento().Tipo, "estado") << i;
  }
  Acompanhante demais(socket);
  EXPECT_EQ(demais.Linha(),
            "{\"versao\":1,\"ok\":false,\"erro\":\"já há 8 acompanhamentos abertos por este usuário; "
            "feche um antes de abrir outro\"}\n");
  EXPECT_TRUE(demais.Terminou());

  // A watcher that leaves frees its place.
  abertos.front()->Fechar();
  std::optional<std::string> primeira;
  for (int tentativa = 0; tentativa < 50; ++tentativa) {
    Acompanhante outro(socket);
    primeira = outro.Linha();
    if (primeira && primeira->find("\"evento\":\"estado\"") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(primeira);
  EXPECT_NE(primeira->find("\"evento\":\"estado\""), std::string::npos) << *primeira;
}

TEST_F(NoProcesso, OEstadoInteiroDizOProblemaEOBloqueio) {
  Acompanhante a(socket);
  EXPECT_EQ(a.Evento().Numero, 0u);
  // The moves as the service makes them, through its one way of changing the situation.
  servico.trocar({.movimento = tangerinad::Movimento::Conectar, .servidor = "sp1"});
  servico.trocar({.movimento = tangerinad::Movimento::Subir, .servidor = "sp1"});
  servico.trocar({.movimento = tangerinad::Movimento::Calar, .servidor = "sp1"});
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> esperados{
      {"conectando", "desligado", "conectar", ""},
      {"conectado", "conectando", "subir", ""},
      {"com problema", "conectado", "calar", "servidor_calado"},
  };
  for (const auto& [situacao, anterior, movimento, problema] : esperados) {
    const auto e = a.Evento();
    EXPECT_EQ(e.Tipo, "situacao");
    EXPECT_EQ(e.Situacao, situacao);
    EXPECT_EQ(e.Anterior, anterior);
    EXPECT_EQ(e.Movimento, movimento);
    EXPECT_EQ(e.Servidor, "sp1");
    EXPECT_EQ(e.Problema, problema);
  }
  Acompanhante depois(socket);
  const auto e = depois.Evento();
  EXPECT_EQ(e.Tipo, "estado");
  EXPECT_EQ(e.Numero, 3u);
  EXPECT_EQ(e.Situacao, "com problema");
  EXPECT_EQ(e.Servidor, "sp1");
  EXPECT_EQ(e.Problema, "servidor_calado");
  EXPECT_FALSE(e.ModoDNS.empty());
  EXPECT_LE(std::abs(e.Desde - std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()),
            2);
}

// The real daemon, with fake networking programs: a connection's whole life in the stream, and
// its end when the daemon stops.
TEST(EventosDoDaemon, AVidaDaConexaoEOFimQuandoODaemonPara) {
  GarantirGrupo();
  Falsos falsos;
  Shell("rm -rf /etc/tangerina /run/tangerina /etc/tangerinad.conf");
  ASSERT_TRUE(bloqueio::Remover(bloqueio::NftReal));
  const std::string resolvAntes = comum::LerArquivo("/etc/resolv.conf").value_or("");
  ASSERT_TRUE(comum::SubstituirArquivo("/etc/resolv.conf", "nameserver 127.0.0.53\n", 0644));
  ASSERT_TRUE(comum::CriarDiretorio("/etc/tangerina", 0700));
  ASSERT_TRUE(
      comum::SubstituirArquivo("/etc/tangerina/privada.key", "cHJpdmFkYURlVGVzdGVwcml2YWRhRGVUZXN0ZTEyMzQ=\n", 0600));
  {
    Daemon d({.socket = "/run/eventos-daemon/tangerinad.sock", .pathAntes = {Falsos::Dir}});
    ASSERT_TRUE(d.EsperarSocket()) << d.Log();
    Acompanhante a(d.Socket());
    std::vector<protocolo::Evento> vistos{a.Evento()};

    protocolo::Pedido p;
    p.Versao = protocolo::VersaoDoProtocolo;
    p.Comando = "conectar";
    p.Conexao = conexaoBoa();
    apoio::EscritorDeMemoria linha;
    (void)protocolo::Escrever(linha, p);
    auto conectou = d.Pedir(linha.escrito, 20s);
    ASSERT_TRUE(conectou && conectou->find("\"ok\":true") != std::string::npos) << conectou.value_or("") << d.Log();
    ASSERT_TRUE(d.PedirComando("desconectar"));
    d.Sinal(SIGHUP);
    ASSERT_TRUE(d.EsperarNoLog("ajustes relidos"));
    // Connected again, so the stop changes the machine before the stream ends.
    conectou = d.Pedir(linha.escrito, 20s);
    ASSERT_TRUE(conectou && conectou->find("\"ok\":true") != std::string::npos) << conectou.value_or("");
    d.Sinal(SIGTERM);
    for (;;) {
      auto texto = a.Linha(10s);
      if (!texto) break;
      auto e = comum::json::Decodificar<protocolo::Evento>(*texto);
      ASSERT_TRUE(e) << *texto;
      vistos.push_back(*e);
    }
    EXPECT_EQ(d.EsperarSaida(), 0);
    EXPECT_EQ(verificarSequencia(vistos), 0);
    std::vector<std::string> historia;
    for (const auto& e : vistos) {
      if (e.Tipo == "situacao") historia.push_back(e.Movimento + "->" + e.Situacao);
      if (e.Tipo == "ajustes") historia.push_back("ajustes");
      if (e.Tipo == "bloqueio") historia.push_back(e.Bloqueado.value_or(false) ? "bloqueada" : "liberada");
      if (e.Movimento == "subir") {
        EXPECT_EQ(e.Servidor, "São Paulo 1");
      }
    }
    // A stop while connected keeps the wish: the tunnel goes, the machine stays blocked, and
    // the watchers see that before their stream ends.
    const std::vector<std::string> esperada{
        "conectar->conectando", "subir->conectado", "desconectar->desligando",
        "desligar->desligado",  "ajustes",          "conectar->conectando",
        "subir->conectado",     "bloqueada",
    };
    EXPECT_EQ(historia, esperada) << d.Log();
  }
  (void)comum::SubstituirArquivo("/etc/resolv.conf", resolvAntes, 0644);
  Shell("rm -rf /etc/tangerina /run/tangerina");
  (void)bloqueio::Remover(bloqueio::NftReal);
}
