// The decision alone: every rule, and that an earlier rule wins over a later one.

#include <gtest/gtest.h>

#include "sistema/sistema.hpp"

namespace {

using sistema::FatosDNS;

// Feeds hand-built facts to sistema::Decidir and checks the DNS mode it picks, then checks the
// text of each mode in both directions. fatos turns its positional arguments into a FatosDNS so
// that a table row fits one machine state. Five of those arguments are adjacent bools, so a
// swapped pair still compiles and silently tests another state. Rows where several rules apply at
// once pin their precedence.
FatosDNS fatos(bool ehLink, std::string alvo, bool existe, bool stub, bool resolvectl, bool classico, bool gerencia) {
  FatosDNS f;
  f.ResolvConfEhLink = ehLink;
  f.AlvoDoLink = std::move(alvo);
  f.ResolvConfExiste = existe;
  f.TemStub = stub;
  f.TemResolvectl = resolvectl;
  f.TemResolvconfClassico = classico;
  f.ResolvconfGerencia = gerencia;
  return f;
}

TEST(Decidir, TabelaDeRegrasNaOrdem) {
  struct Caso {
    const char* nome;
    FatosDNS f;
    sistema::ModoDNS esperado;
  };
  // Take "regra 1 antes da 3": classico and gerencia are both true, which alone would give
  // ModoResolvconf, but the path is a link whose target contains "systemd", so ModoResolved wins.
  // The two rows after it remove one half of that condition each, the lowercase spelling and then
  // the link itself, and fall through to ModoArquivo because the file exists. With no earlier rule
  // matching and no file, the result is ModoDesconhecido.
  const Caso casos[] = {
      // rule 1: the link text alone decides, even dangling, over a classic resolvconf that manages it
      {"link para o stub", fatos(true, "../run/systemd/resolve/stub-resolv.conf", true, false, true, false, false),
       sistema::ModoResolved},
      {"link pendente com systemd", fatos(true, "/run/systemd/resolve/x", false, false, false, false, false),
       sistema::ModoResolved},
      {"regra 1 antes da 3", fatos(true, "/run/systemd/resolve/resolv.conf", true, false, false, true, true),
       sistema::ModoResolved},
      {"systemd só com maiúscula não conta", fatos(true, "/run/Systemd/x", true, false, false, false, false),
       sistema::ModoArquivo},
      {"systemd no alvo sem ser link não conta", fatos(false, "/run/systemd/x", true, false, false, false, false),
       sistema::ModoArquivo},
      // rule 2: a stub server, even with resolvconf in charge
      {"stub em arquivo comum", fatos(false, "", true, true, false, false, false), sistema::ModoResolved},
      {"regra 2 antes da 3", fatos(false, "", true, true, false, true, true), sistema::ModoResolved},
      // rule 3 needs both facts
      {"resolvconf clássico que gerencia", fatos(false, "", true, false, false, true, true), sistema::ModoResolvconf},
      {"resolvconf gerencia mesmo sem o arquivo",
       fatos(true, "/run/resolvconf/resolv.conf", false, false, false, true, true), sistema::ModoResolvconf},
      {"clássico sem gerenciar", fatos(false, "", true, false, false, true, false), sistema::ModoArquivo},
      {"gerencia sem clássico", fatos(false, "", true, false, false, false, true), sistema::ModoArquivo},
      // rules 4 and 5; resolvectl never counts
      {"arquivo comum com resolvectl", fatos(false, "", true, false, true, false, false), sistema::ModoArquivo},
      {"link comum para arquivo existente", fatos(true, "/etc/outro", true, false, false, false, false),
       sistema::ModoArquivo},
      {"nada", fatos(false, "", false, false, true, false, false), sistema::ModoDesconhecido},
      {"link pendente comum", fatos(true, "/tmp/nada", false, false, false, true, false), sistema::ModoDesconhecido},
  };
  // The check is not fatal, so one run reports every row that disagrees, each by its name.
  for (const auto& c : casos) {
    EXPECT_EQ(sistema::Decidir(c.f), c.esperado) << c.nome;
  }
}

}  // namespace

// The modes' texts in answers and markers, both ways; any other text names no mode.
TEST(Decidir, TextosDosModos) {
  const std::pair<sistema::ModoDNS, const char*> modos[] = {{sistema::ModoResolved, "systemd-resolved"},
                                                            {sistema::ModoResolvconf, "resolvconf"},
                                                            {sistema::ModoArquivo, "resolv.conf direto"},
                                                            {sistema::ModoDesconhecido, "desconhecido"}};
  // ModoDesconhecido has a text of its own that reads back as that mode, which is different from
  // the empty result for a text that names no mode.
  for (auto [modo, texto] : modos) {
    EXPECT_EQ(sistema::Texto(modo), texto);
    EXPECT_EQ(sistema::ModoDoTexto(texto), modo) << texto;
    EXPECT_EQ(sistema::Rotulo(modo), texto);
  }
  // "resolv.conf" is only the start of "resolv.conf direto", so a partial match must not count;
  // nor may another letter case or a trailing space.
  for (const char* outro : {"", "resolv.conf", "Resolvconf", "resolvconf "}) {
    EXPECT_EQ(sistema::ModoDoTexto(outro), std::nullopt) << outro;
  }
}
