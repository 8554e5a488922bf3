// The appliers that work through resolvectl and resolvconf, seen through a recording Executor,
// and the marker they leave in the runtime directory.

#include <map>
#include <vector>

#include "ajuda.hpp"

namespace {

using ajuda::existe;
using ajuda::caminhos;
using ajuda::ler;

struct Chamada {
  std::string entrada;
  std::string programa;
  std::vector<std::string> args;
  bool operator==(const Chamada&) const = default;
};

void PrintTo(const Chamada& c, std::ostream* os) {
  *os << comum::citar(c.entrada) << " " << c.programa;
  for (const auto& a : c.args) *os << " " << comum::citar(a);
}

// Records every call; a call whose program and first argument are in `falhas` fails with
// "exit status 1" and the given output.
struct Gravador {
  std::vector<Chamada> chamadas;
  std::map<std::string, std::string> falhas;  // "programa primeiro-argumento" -> output
  comum::Erro erro{"exit status 1"};

  comum::Executor Executor() {
    return [this](std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
      chamadas.push_back({std::string(entrada), programa, args});
      auto f = falhas.find(programa + " " + (args.empty() ? "" : args[0]));
      if (f == falhas.end()) return comum::Execucao{"ok\n", std::nullopt};
      return comum::Execucao{f->second, erro};
    };
  }
};

class Comandos : public ajuda::Raiz {
 protected:
  std::unique_ptr<dns::Aplicador> aplicador(const std::string& modo) {
    return aplicador(sistema::ModoDoTexto(modo).value_or(sistema::ModoDesconhecido));
  }
  std::unique_ptr<dns::Aplicador> aplicador(sistema::ModoDNS modo) {
    auto a = dns::Para(modo, gravador.Executor(), caminhos);
    EXPECT_TRUE(a);
    return a ? std::move(*a) : nullptr;
  }
  Gravador gravador;
};

const Chamada dnsWg{"", "resolvectl", {"dns", "wg-tg", "10.0.0.1"}};
const Chamada dominioWg{"", "resolvectl", {"domain", "wg-tg", "~."}};
const Chamada revertWg{"", "resolvectl", {"revert", "wg-tg"}};
const Chamada resolvconfA{"nameserver 10.0.0.1\n", "resolvconf", {"-a", "tun.wg-tg", "-m", "0", "-x"}};
const Chamada resolvconfD{"", "resolvconf", {"-d", "tun.wg-tg"}};

TEST_F(Comandos, ResolvedAplicaDnsEDominioEMarca) {
  ASSERT_TRUE(aplicador("systemd-resolved")->Aplicar("wg-tg", "10.0.0.1"));
  EXPECT_EQ(gravador.chamadas, (std::vector{dnsWg, dominioWg}));
  EXPECT_EQ(ler(caminhos.MarcadorDoDNS()), "systemd-resolved");
  EXPECT_EQ(ajuda::modo(caminhos.MarcadorDoDNS()), 0600u);
  EXPECT_EQ(ajuda::modo(caminhos.Execucao), 0700u);
  EXPECT_EQ(dns::ModoPendente(caminhos).Modo, sistema::ModoResolved);
}

TEST_F(Comandos, ResolvconfPassaUmaLinhaAoRegistroTunEMarca) {
  // A marker left by something else is simply overwritten by a successful application.
  ASSERT_TRUE(comum::CriarDiretorio(caminhos.Execucao, 0700));
  ajuda::escrever(caminhos.MarcadorDoDNS(), "resolv.conf direto e mais coisa");
  ASSERT_TRUE(aplicador("resolvconf")->Aplicar("wg-tg", "10.0.0.1"));
  EXPECT_EQ(gravador.chamadas, (std::vector{resolvconfA}));
  EXPECT_EQ(ler(caminhos.MarcadorDoDNS()), "resolvconf");
}

TEST_F(Comandos, FalhasDeAplicarDeixamOMarcadorComoEstava) {
  struct Caso {
    std::string nome, modo, falha, saida;
    std::vector<Chamada> chamadas;
    std::string mensagem;
  };
  const Caso casos[] = {
      // The command's output never enters the resolvectl messages.
      {"dns", "systemd-resolved", "resolvectl dns", "Failed to set DNS\n", {dnsWg}, "resolvectl dns: exit status 1"},
      {"domain",
       "systemd-resolved",
       "resolvectl domain",
       "Failed to set domain\n",
       {dnsWg, dominioWg, revertWg},
       "resolvectl domain (o que manda TODO o DNS pelo túnel): exit status 1"},
      {"resolvconf",
       "resolvconf",
       "resolvconf -a",
       " \t\n resolvconf: Error: too many nameservers \n\n",
       {resolvconfA},
       "resolvconf -a: exit status 1 (resolvconf: Error: too many nameservers)"},
  };
  for (const auto& c : casos) {
    for (const std::optional<std::string>& antes : {std::optional<std::string>{}, std::optional<std::string>{"x"}}) {
      SCOPED_TRACE(c.nome + (antes ? " com marcador" : " sem marcador"));
      SetUp();
      gravador = {};
      gravador.falhas[c.falha] = c.saida;
      if (antes) {
        ASSERT_TRUE(comum::CriarDiretorio(caminhos.Execucao, 0700));
        ajuda::escrever(caminhos.MarcadorDoDNS(), *antes);
      }
      auto r = aplicador(c.modo)->Aplicar("wg-tg", "10.0.0.1");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Texto(), c.mensagem);
      EXPECT_TRUE(comum::eh(r.error(), gravador.erro));  // the runner's error stays the cause
      EXPECT_EQ(gravador.chamadas, c.chamadas);
      EXPECT_EQ(ler(caminhos.MarcadorDoDNS()), antes);
    }
  }
}

TEST_F(Comandos, ReverterQueFalhaRemoveOMarcadorEDizOQueOProgramaDisse) {
  struct Caso {
    std::string modo, falha;
    Chamada chamada;
  };
  for (const auto& c :
       {Caso{"systemd-resolved", "resolvectl revert", revertWg}, Caso{"resolvconf", "resolvconf -d", resolvconfD}}) {
    for (bool comMarcador : {false, true}) {
      SCOPED_TRACE(c.modo + (comMarcador ? " com marcador" : " sem marcador"));
      SetUp();
      gravador = {};
      gravador.falhas[c.falha] = "nada a desfazer\n";
      if (comMarcador) {
        ASSERT_TRUE(dns::marcar(caminhos, *sistema::ModoDoTexto(c.modo)));
      }
      auto r = aplicador(c.modo)->Reverter("wg-tg");
      // The tear-down logs it: DNS may still point at a resolver that is gone.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Texto(), c.falha + ": exit status 1 (nada a desfazer)");
      EXPECT_TRUE(comum::eh(r.error(), gravador.erro));
      EXPECT_EQ(gravador.chamadas, (std::vector{c.chamada}));
      EXPECT_FALSE(existe(caminhos.MarcadorDoDNS()));
      EXPECT_FALSE(dns::ModoPendente(caminhos).Pendente);
    }
  }
}

TEST_F(Comandos, FalhasDoMarcadorVoltamSemPalavrasAMais) {
  // The runtime directory cannot be a directory: the programs succeed and Aplicar still fails.
  ajuda::escrever(caminhos.Execucao, "");
  for (auto modo : {sistema::ModoResolved, sistema::ModoResolvconf}) {
    gravador = {};
    auto r = aplicador(modo)->Aplicar("wg-tg", "10.0.0.1");
    ASSERT_FALSE(r) << sistema::Texto(modo);
    EXPECT_TRUE(comum::FalhouCom(r.error(), ENOTDIR)) << r.error().Texto();
    EXPECT_EQ(r.error().Texto(), "mkdir " + caminhos.Execucao + ": Not a directory");
    EXPECT_EQ(gravador.chamadas.size(), modo == sistema::ModoResolvconf ? 1u : 2u);
  }

  // A marker that cannot be deleted fails Reverter even when the program succeeded.
  SetUp();
  std::filesystem::create_directories(caminhos.MarcadorDoDNS() + "/preso");
  for (auto modo : {sistema::ModoResolved, sistema::ModoResolvconf}) {
    auto r = aplicador(modo)->Reverter("wg-tg");
    ASSERT_FALSE(r) << sistema::Texto(modo);
    EXPECT_TRUE(comum::FalhouCom(r.error(), EISDIR)) << r.error().Texto();
  }
}

// Markers exactly as written by the versions before the mode became an enumeration: the mode's
// text, no line end. A daemon that finds one after a crash must still undo that mode's DNS.
TEST_F(Comandos, MarcadorNaFormaDeHojeEhRecuperado) {
  struct Caso {
    std::string conteudo;
    std::vector<Chamada> reverter;
  };
  const Caso casos[] = {{"systemd-resolved", {revertWg}}, {"resolvconf", {resolvconfD}}, {"resolv.conf direto", {}}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.conteudo);
    SetUp();
    gravador = {};
    ASSERT_TRUE(comum::CriarDiretorio(caminhos.Execucao, 0700));
    ajuda::escrever(caminhos.MarcadorDoDNS(), c.conteudo);
    auto p = dns::ModoPendente(caminhos);
    ASSERT_TRUE(p.Pendente);
    auto a = dns::Para(p.Modo, gravador.Executor(), caminhos);
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)->Reverter("wg-tg"));
    EXPECT_EQ(gravador.chamadas, c.reverter);
    EXPECT_FALSE(existe(caminhos.MarcadorDoDNS()));
  }
}

TEST_F(Comandos, ModoPendente) {
  auto pendencia = [] {
    auto p = dns::ModoPendente(caminhos);
    return std::pair(sistema::Texto(p.Modo), p.Pendente);
  };
  EXPECT_EQ(pendencia(), std::pair(std::string("desconhecido"), false));

  ASSERT_TRUE(comum::CriarDiretorio(caminhos.Execucao, 0700));
  ajuda::escrever(caminhos.MarcadorDoDNS(), "resolvconf\n");
  EXPECT_EQ(pendencia(), std::pair(std::string("resolvconf"), true));
  // An empty or damaged marker still says something is applied, by a mode with no applier.
  for (const char* conteudo : {" \n", "resolv.conf", "Resolvconf"}) {
    ajuda::escrever(caminhos.MarcadorDoDNS(), conteudo);
    EXPECT_EQ(pendencia(), std::pair(std::string("desconhecido"), true)) << comum::citar(conteudo);
  }

  // A backup alone: stopped between saving the resolver file and writing the marker.
  ASSERT_TRUE(dns::desmarcar(caminhos));
  ASSERT_TRUE(comum::CriarDiretorio(caminhos.Configuracao, 0700));
  ajuda::escrever(caminhos.BackupDoResolvConf(), "nameserver 192.168.0.1\n");
  EXPECT_EQ(pendencia(), std::pair(std::string("resolv.conf direto"), true));
  // The marker wins over the backup.
  ASSERT_TRUE(dns::marcar(caminhos, sistema::ModoResolved));
  EXPECT_EQ(pendencia(), std::pair(std::string("systemd-resolved"), true));
}

}  // namespace
