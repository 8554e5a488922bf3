// The watcher against the real kernel, in the sandbox's own network namespace and /run: what it
// reports when links, routes and files change, and that it stops when asked.

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "apoio/apoio.hpp"
#include "vigia/vigia.hpp"

namespace {

using namespace std::chrono_literals;

void rodar(const std::string& comando) { ASSERT_EQ(std::system(comando.c_str()), 0) << comando; }

// Runs a watcher on a thread and keeps what it reports.
class Observador {
 public:
  explicit Observador(vigia::Opcoes opcoes) {
    auto v = vigia::Vigia::Abrir(opcoes);
    if (!v) throw std::runtime_error(v.error().Texto());
    vigia_ = std::move(*v);
    tarefa_ = std::thread([this] {
      vigia_->Rodar([this](const vigia::Ocorrencias& o) {
        std::lock_guard trava(mu_);
        lotes_.push_back(o);
        cv_.notify_all();
        return true;
      });
      std::lock_guard trava(mu_);
      terminou_ = true;
      cv_.notify_all();
    });
  }
  ~Observador() {
    vigia_->Parar();
    if (tarefa_.joinable()) tarefa_.join();
  }

  // Waits until some batch from the `desde`-th on satisfies `condicao`.
  template <class F>
  bool esperar(F condicao, std::size_t desde = 0, std::chrono::milliseconds limite = 5s) {
    std::unique_lock trava(mu_);
    return cv_.wait_for(trava, limite, [&] {
      for (std::size_t i = desde; i < lotes_.size(); ++i) {
        if (condicao(lotes_[i])) return true;
      }
      return false;
    });
  }
  bool terminou(std::chrono::milliseconds limite) {
    std::unique_lock trava(mu_);
    return cv_.wait_for(trava, limite, [&] { return terminou_; });
  }
  std::size_t lotes() {
    std::lock_guard trava(mu_);
    return lotes_.size();
  }
  vigia::Vigia& vigia() { return *vigia_; }

 private:
  std::unique_ptr<vigia::Vigia> vigia_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<vigia::Ocorrencias> lotes_;
  bool terminou_ = false;
  std::thread tarefa_;
};

class VigiaReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apoio::naCaixa()) GTEST_SKIP() << "só dentro da caixa (tests/caixa/caixa)";
  }
};

TEST_F(VigiaReal, InterfaceRemovidaERotaPadrao) {
  Observador obs(vigia::Opcoes{});
  rodar("ip link add vg-a type veth peer name vg-b && ip link set vg-a up && ip link set vg-b up && "
        "ip addr add 192.168.77.2/24 dev vg-a && ip route add default via 192.168.77.1 dev vg-a metric 50");
  EXPECT_TRUE(obs.esperar([](const vigia::Ocorrencias& o) { return o.Rede; }));

  auto rotas = vigia::RotasPrincipais(AF_INET);
  ASSERT_TRUE(rotas.has_value()) << rotas.error().Texto();
  bool achou = false;
  for (const auto& r : *rotas) {
    if (r.Prefixo == 0 && r.Gateway == "192.168.77.1") {
      achou = true;
      EXPECT_EQ(vigia::NomeDaInterface(r.Saida), "vg-a");
      EXPECT_EQ(r.Metrica, 50u);
      EXPECT_EQ(r.Tabela, static_cast<std::uint32_t>(RT_TABLE_MAIN));
    }
    EXPECT_NE(r.Tabela, static_cast<std::uint32_t>(RT_TABLE_LOCAL));
  }
  EXPECT_TRUE(achou);

  rodar("ip link del vg-a");
  EXPECT_TRUE(obs.esperar([](const vigia::Ocorrencias& o) {
    for (const auto& n : o.EnlacesRemovidos) {
      if (n == "vg-a") return true;
    }
    return false;
  }));
}

TEST_F(VigiaReal, ArquivoRenomeadoPorCimaERemovido) {
  const std::string dir = "/run/vigia-teste";
  rodar("mkdir -p " + dir);
  const std::string alvo = dir + "/resolv.conf";
  apoio::escrever(alvo, "nameserver 10.0.0.1\n");
  vigia::Opcoes opcoes;
  opcoes.Rede = false;
  opcoes.Arquivos = {alvo};
  Observador obs(opcoes);

  // A DHCP client's way: write beside, rename over.
  apoio::escrever(dir + "/.novo", "nameserver 192.168.1.1\n");
  ASSERT_EQ(::rename((dir + "/.novo").c_str(), alvo.c_str()), 0);
  EXPECT_TRUE(obs.esperar([&](const vigia::Ocorrencias& o) { return o.Arquivos == std::vector<std::string>{alvo}; }));

  const auto mencionaAlvo = [&](const vigia::Ocorrencias& o) { return o.Arquivos == std::vector<std::string>{alvo}; };
  std::size_t antes = obs.lotes();
  ASSERT_EQ(::unlink(alvo.c_str()), 0);
  EXPECT_TRUE(obs.esperar(mencionaAlvo, antes));
  // A link put in its place is whole at once.
  antes = obs.lotes();
  ASSERT_EQ(::symlink("/run/outro-lugar", alvo.c_str()), 0);
  EXPECT_TRUE(obs.esperar(mencionaAlvo, antes));
  // Only the watched name counts.
  antes = obs.lotes();
  apoio::escrever(dir + "/outro", "y");
  EXPECT_FALSE(obs.esperar([](const vigia::Ocorrencias&) { return true; }, antes, 500ms));
}

TEST_F(VigiaReal, DespertarNaHoraEPararTerminaRodar) {
  Observador obs(vigia::Opcoes{});
  // A wake-up asked for comes once, near its time, with nothing else in the batch.
  const auto inicio = std::chrono::steady_clock::now();
  obs.vigia().Despertar(inicio + 300ms);
  EXPECT_TRUE(obs.esperar([](const vigia::Ocorrencias& o) { return o.Despertado && !o.Rede && !o.Tique; }));
  const auto passou = std::chrono::steady_clock::now() - inicio;
  EXPECT_GE(passou, 300ms);
  EXPECT_LT(passou, 2s);
  const std::size_t antes = obs.lotes();
  EXPECT_FALSE(obs.esperar([](const vigia::Ocorrencias& o) { return o.Despertado; }, antes, 500ms));

  obs.vigia().Parar();
  EXPECT_TRUE(obs.terminou(5s));
  EXPECT_TRUE(obs.vigia().Parado());
}

// Another program's transactions on our nftables table, as they reach the watcher: each whole
// transaction at once, with what was done and who did it; other tables are not news.
TEST_F(VigiaReal, TabelaNftablesMexidaPorOutroPrograma) {
  rodar("nft add table inet tangerina && "
        "nft add chain inet tangerina saida '{ type filter hook output priority filter; policy accept; }' && "
        "nft add table inet filter && "
        "nft add chain inet filter input '{ type filter hook input priority filter; policy accept; }'");
  vigia::Opcoes opcoes;
  opcoes.Rede = false;
  opcoes.Tabela = vigia::TabelaNft{NFPROTO_INET, "tangerina"};
  Observador obs(opcoes);

  rodar("nft add rule inet filter input accept && nft add table ip tangerina");
  EXPECT_FALSE(obs.esperar([](const vigia::Ocorrencias&) { return true; }, 0, 500ms));

  struct Caso {
    const char* preparo;
    const char* comando;
    std::vector<std::string> mudancas;
  } casos[] = {
      {"true", "nft add rule inet tangerina saida drop", {"uma regra foi acrescentada"}},
      {"true", "nft flush chain inet tangerina saida", {"uma regra foi apagada"}},
      {"true", "nft delete chain inet tangerina saida", {"uma cadeia foi apagada"}},
      // A whole flush names every kind of object it removed from the table, and nothing of the
      // other tables.
      {"nft add chain inet tangerina saida", "nft flush ruleset", {"uma cadeia foi apagada", "a tabela foi apagada"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.comando);
    rodar(c.preparo);
    // What the preparation itself set off is not this case's news.
    obs.esperar([](const vigia::Ocorrencias&) { return false; }, 0, 200ms);
    const std::size_t antes = obs.lotes();
    rodar(c.comando);
    const auto inicio = std::chrono::steady_clock::now();
    std::vector<std::string> visto;
    std::chrono::steady_clock::duration demora{};
    EXPECT_TRUE(obs.esperar(
        [&](const vigia::Ocorrencias& o) {
          if (o.MudancasNaTabela.empty()) return false;
          visto = o.MudancasNaTabela;
          demora = std::chrono::steady_clock::now() - inicio;
          EXPECT_EQ(o.QuemMudouATabela, std::vector<std::string>{"nft"});
          return true;
        },
        antes));
    EXPECT_EQ(visto, c.mudancas);
    // Handed over as soon as the transaction ended, not after a gathering pause of 100 ms.
    EXPECT_LT(demora, 80ms);
  }
}

// The interval comes alone, at its pace, and with nothing else to follow the watcher still runs.
TEST_F(VigiaReal, IntervaloSemMaisNada) {
  vigia::Opcoes opcoes;
  opcoes.Rede = false;
  opcoes.Intervalo = 100ms;
  Observador obs(opcoes);
  std::this_thread::sleep_for(1050ms);
  const std::size_t n = obs.lotes();
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 11u);
  EXPECT_TRUE(obs.esperar(
      [](const vigia::Ocorrencias& o) {
        return o.Tique && !o.Rede && o.Arquivos.empty() && o.MudancasNaTabela.empty() && !o.TabelaIncerta &&
               o.Avisos.empty();
      },
      0));
}

// Nothing to follow is an error; a path whose directory is missing is a warning.
TEST_F(VigiaReal, NadaAVigiar) {
  vigia::Opcoes opcoes;
  opcoes.Rede = false;
  opcoes.Arquivos = {"/run/nao-existe/arquivo"};
  auto v = vigia::Vigia::Abrir(opcoes);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Texto().find("nada a vigiar"), std::string::npos) << v.error().Texto();

  opcoes.Rede = true;
  v = vigia::Vigia::Abrir(opcoes);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ((*v)->Avisos().size(), 1u);
  EXPECT_NE((*v)->Avisos()[0].find("/run/nao-existe/arquivo"), std::string::npos);
}

}  // namespace
