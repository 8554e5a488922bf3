// Where the uplink's servers are found, for each DNS arrangement, from files laid out by the
// test: the machine's resolver file (or our backup of it) in a directory of the test's own,
// resolvconf's records in the sandbox's fresh /run, and what a scripted `resolvectl dns` prints.
// Stubs, the tunnel's own server, garbage and oversized files give nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "apoio/apoio.hpp"
#include "consulta/consulta.hpp"
#include "dns/dns.hpp"
#include "enderecos.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// Beyond TamanhoMaximoDoArquivo, with a server at its start that must not count.
const std::string grande = "nameserver 203.0.113.99\n" + std::string(consulta::TamanhoMaximoDoArquivo, '#');

// As resolvectl prints it: wrapped lines go on after eight blanks; ports, zones and names of
// DNS-over-TLS servers ride on the address.
const std::string saidaDoResolvectl =
    "Global: 9.9.9.9#dns.quad9.net\n"
    "Link 1 (lo):\n"
    "Link 2 (eth0): 192.168.1.1 fe80::1%2 2001:db8::53 10.0.0.5:5353\n"
    "        192.168.1.2 [2001:db8::5]:5353\n"
    "Link 3 (wg-tg): 10.64.0.1\n"
    "        10.64.0.2\n"
    "Link 4 (wlan0): [2001:db8::54]:53 127.0.0.53 192.168.1.1:53 ::1\n";

// One machine to lay out and the servers it should yield. An absent optional means the file is not
// created at all, or that the command fails. `esperado` is compared as a vector, so it fixes the
// order of the servers as well as their set.
struct Caso {
  std::string nome;
  sistema::ModoDNS modo;
  std::optional<std::string> resolvConf;
  std::optional<std::string> backup;
  std::map<std::string, std::string> registros;  // under /run/resolvconf/interface
  std::optional<std::string> resolvectl;         // its output; none: it fails
  std::vector<comum::Endereco> esperado;
};

// Points the configuration, run and resolver-file places into a directory made for the test. Only
// the directory itself is created; each test makes what it needs inside. The resolvconf records
// have a fixed path under /run instead, so they are removed separately.
class Resolvedores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apoio::naCaixa()) GTEST_FAIL() << "este teste muda /run: rode-o dentro de tests/caixa/caixa";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and is copied
    // to dir_ only after the call.
    char modelo[] = "/tmp/teste-consulta.XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    dir_ = modelo;
    caminhos_.Configuracao = dir_ + "/etc-tangerina";
    caminhos_.Execucao = dir_ + "/run-tangerina";
    caminhos_.ResolvConf = dir_ + "/resolv.conf";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all("/run/resolvconf");
  }

  std::string dir_;
  comum::Caminhos caminhos_;
};

// Runs every arrangement through the same steps: wipe, lay out the files, ask for the servers,
// then compare both the answer and the commands that were run.
TEST_F(Resolvedores, CadaArranjoDaOsServidoresDaRedeSemStubsNemOTunel) {
  const std::vector<Caso> casos{
      {"arquivo: só endereços de fora, cada um uma vez, sem lixo",
       sistema::ModoArquivo,
       "# comentário\n"
       "nameserver 192.168.1.1\n"
       "nameserver 127.0.0.53\n"
       "nameserver ::1\n"
       "nameserver ::ffff:127.0.0.1\n"
       "nameserver 0.0.0.0\n"
       "  nameserver\t2001:db8::1   # o roteador\r\n"
       "nameserver fe80::1%eth0\n"
       "nameserver fe80::1\n"
       "nameserver 192.168.1.1\n"
       "nameserver 192.168.1.3 lixo\n"
       "nameserver 999.1.1.1\n"
       "nameserver 10.0.0.1:53\n"
       "nameserver\n"
       "\xff\xfe\x00nameserver 10.9.9.9\n"
       "search exemplo.com.br\n"
       "nameserver 10.0.0.2"s,
       std::nullopt,
       {},
       std::nullopt,
       apoio::enderecos({"192.168.1.1", "2001:db8::1", "10.0.0.2"})},
      {"arquivo: enquanto o nosso ocupa o resolv.conf, vale o backup (mesmo de um link)",
       sistema::ModoArquivo,
       "nameserver 10.64.0.1\n",
       "# tangerina: isto era um link para /run/NetworkManager/resolv.conf\nnameserver 192.168.1.1\n",
       {},
       std::nullopt,
       apoio::enderecos({"192.168.1.1"})},
      {"arquivo grande demais", sistema::ModoArquivo, grande, std::nullopt, {}, std::nullopt, {}},
      {"arquivo: no máximo oito",
       sistema::ModoArquivo,
       [] {
         std::string t;
         for (int i = 1; i <= 20; ++i) t += "nameserver 192.0.2." + std::to_string(i) + "\n";
         return t;
       }(),
       std::nullopt,
       {},
       std::nullopt,
       apoio::enderecos(
           {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8"})},
      {"arranjo desconhecido sem arquivo nenhum",
       sistema::ModoDesconhecido,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       {}},
      {"resolvconf: os registros menos o do túnel, o stub local e o grande demais",
       sistema::ModoResolvconf,
       "nameserver 10.64.0.1\n",
       std::nullopt,
       {{"eth0.dhclient", "nameserver 192.168.1.1\n"},
        {"lo.dnsmasq", "nameserver 127.0.0.1\n"},
        {"tun.wg-tg", "nameserver 10.64.0.1\n"},
        {"wlan0.dhclient", "domain casa\nnameserver 2001:db8::53\nnameserver 192.168.1.1\n"},
        {"x.grande", grande}},
       std::nullopt,
       apoio::enderecos({"192.168.1.1", "2001:db8::53"})},
      {"resolvconf sem registros",
       sistema::ModoResolvconf,
       "nameserver 192.168.1.1\n",
       std::nullopt,
       {},
       std::nullopt,
       {}},
      {"systemd-resolved: os servidores globais e os dos enlaces, menos o do túnel",
       sistema::ModoResolved,
       "nameserver 127.0.0.53\n",
       std::nullopt,
       {},
       saidaDoResolvectl,
       apoio::enderecos({"9.9.9.9", "192.168.1.1", "2001:db8::53", "192.168.1.2", "2001:db8::54"})},
      {"systemd-resolved: resolvectl falhou",
       sistema::ModoResolved,
       "nameserver 127.0.0.53\n",
       std::nullopt,
       {},
       std::nullopt,
       {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(caminhos_.Configuracao);
    fs::remove(caminhos_.ResolvConf);
    fs::remove_all("/run/resolvconf");
    if (c.resolvConf) apoio::escrever(caminhos_.ResolvConf, *c.resolvConf);
    if (c.backup) {
      fs::create_directories(caminhos_.Configuracao);
      apoio::escrever(caminhos_.BackupDoResolvConf(), *c.backup);
    }
    // Without records the directory stays absent, so the case with no records covers a missing
    // directory, not an empty one.
    if (!c.registros.empty()) fs::create_directories(dns::DiretorioDoResolvconf);
    for (const auto& [nome, conteudo] : c.registros) apoio::escrever(dns::DiretorioDoResolvconf + "/" + nome, conteudo);

    std::vector<std::string> chamadas;
    comum::Executor exec = [&](std::string_view, const std::string& programa, const std::vector<std::string>& args) {
      std::string chamada = programa;
      for (const auto& a : args) chamada += " " + a;
      chamadas.push_back(chamada);
      // The failing branch returns text together with the error, as a real command may, and that
      // text must not produce servers.
      if (c.resolvectl) return comum::Execucao{*c.resolvectl, std::nullopt};
      return comum::Execucao{"Failed to get global data: Connection refused\n", comum::Erro("exit status 1")};
    };
    // The interface name is what ties `tun.wg-tg` and `Link 3 (wg-tg)` to the tunnel, whose
    // servers must be left out.
    EXPECT_EQ(consulta::ResolvedoresDaRede(c.modo, "wg-tg", exec, caminhos_), c.esperado);
    // Asking resolvectl is expected exactly once under systemd-resolved, and the other modes must
    // run no command.
    EXPECT_EQ(chamadas, c.modo == sistema::ModoResolved ? std::vector<std::string>{"resolvectl dns"}
                                                        : std::vector<std::string>{});
  }
}

TEST_F(Resolvedores, ArquivoQueNaoEhArquivoComumNaoPrende) {
  // A FIFO would block a plain open until someone writes to it; a directory reads as nothing.
  ASSERT_EQ(::mkfifo(caminhos_.ResolvConf.c_str(), 0644), 0);
  const comum::Executor nenhum = [](std::string_view, const std::string&, const std::vector<std::string>&) {
    return comum::Execucao{"", comum::Erro("não devia rodar")};
  };
  // Nobody opens the FIFO for writing, so a blocking open would show as a test that never ends.
  EXPECT_TRUE(consulta::ResolvedoresDaRede(sistema::ModoArquivo, "wg-tg", nenhum, caminhos_).empty());
  // The FIFO has to go first, since create_directories fails on a name held by something other
  // than a directory.
  fs::remove(caminhos_.ResolvConf);
  fs::create_directories(caminhos_.ResolvConf);
  EXPECT_TRUE(consulta::ResolvedoresDaRede(sistema::ModoArquivo, "wg-tg", nenhum, caminhos_).empty());
}

}  // namespace
