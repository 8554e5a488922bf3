#include <gtest/gtest.h>

#include "ajuda.hpp"

using ajuda::configuracao;
using ajuda::existe;
using ajuda::Gravador;
using tunel::AcessoDeTeste;
using Linhas = std::vector<std::string>;

namespace {

const std::string conf = tunel::CaminhoDaConf(ajuda::caminhos);
const std::string marcador = ajuda::caminhos.MarcadorDoDNS();

const std::string escape = "ip route add 203.0.113.7/32 via 192.168.0.1 dev wlp2s0";
const std::string criar = "ip link add wg-tg type wireguard";
const std::string setconf = "wg setconf wg-tg " + conf;
const std::string endereco = "ip address add 10.8.0.2/32 dev wg-tg";
const std::string ligar = "ip link set wg-tg up";
const std::string metade1 = "ip route add 0.0.0.0/1 dev wg-tg";
const std::string metade2 = "ip route add 128.0.0.0/1 dev wg-tg";
const std::string flush = "ip route flush cache";
const std::string dnsLinha = "resolvectl dns wg-tg 10.8.0.1";
const std::string dominio = "resolvectl domain wg-tg ~.";
const std::string userspace = "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wg-tg";

const Linhas subida = {escape, criar, setconf, endereco, ligar, metade1, metade2, flush, dnsLinha, dominio};
// Undo: DNS revert, the interface (the half routes go with it), the escape route.
const Linhas desfeito = {"resolvectl revert wg-tg", "ip link del wg-tg",
                         "ip route del 203.0.113.7/32 via 192.168.0.1 dev wlp2s0"};

Linhas juntar(Linhas a, const Linhas& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bring-up sequence up to and including `ate`.
Linhas ate(const std::string& ultima) {
  Linhas r;
  for (const auto& l : subida) {
    r.push_back(l);
    if (l == ultima) break;
  }
  return r;
}

class Subir : public ajuda::Raiz {
 protected:
  tunel::Tunel fazer(Gravador& g, sistema::ModoDNS modo = sistema::ModoResolved) {
    auto t = AcessoDeTeste::Fazer("192.168.0.1", "wlp2s0", g.Executor());
    t.DetectarModo = [this, modo] {
      ++deteccoes;
      return modo;
    };
    t.Registrar = [this](std::string_view linha) { registro.emplace_back(linha); };
    return t;
  }
  int deteccoes = 0;
  Linhas registro;
};

TEST_F(Subir, SequenciaCompletaEAplicadoSemAChave) {
  Gravador g;
  auto t = fazer(g);
  auto r = t.Subir(configuracao());
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_EQ(g.comandos, subida);
  ASSERT_TRUE(t.Aplicado().has_value());
  EXPECT_EQ(*t.Aplicado(), configuracao().SemChave());
  EXPECT_TRUE(t.Aplicado()->ChavePrivada.Vazio());
  EXPECT_EQ(ajuda::ler(marcador), "systemd-resolved");
  EXPECT_FALSE(existe(conf));
  EXPECT_EQ(registro, Linhas{"interface wg-tg criada com o WireGuard do kernel"});
  // The applier that did it stays with the handle, for the watch, until the tear-down.
  ASSERT_NE(t.DNS(), nullptr);
  EXPECT_EQ(t.DNS()->Modo(), sistema::ModoResolved);
  ASSERT_TRUE(t.Descer().has_value());
  EXPECT_EQ(t.DNS(), nullptr);
}

TEST_F(Subir, FalhaEmCadaPassoDesfazTudo) {
  struct Caso {
    std::string falha;     // the line that fails
    std::string mensagem;  // empty: the bring-up still succeeds
    Linhas depois;         // what runs after the failing line
    bool causaDoPrograma;  // the runner's error stays reachable as the cause
  } casos[] = {
      // Before the interface exists nothing is undone.
      {escape, "rota de escape para o servidor: exit status 2 (RTNETLINK answers: Operation not supported)", {}, true},
      {criar, "criar a interface (o kernel tem WireGuard?): exit status 2", desfeito, true},
      {setconf, "configurar o WireGuard na interface: exit status 2", desfeito, true},
      {endereco, "endereço interno: exit status 2", desfeito, true},
      {ligar, "subir a interface: exit status 2", desfeito, true},
      {metade1, "rota 0.0.0.0/1 pelo túnel: exit status 2", desfeito, true},
      {metade2, "rota 128.0.0.0/1 pelo túnel: exit status 2", desfeito, true},
      {flush, "", {dnsLinha, dominio}, false},
      {dnsLinha, "resolvectl dns: exit status 2", desfeito, true},
      // The applier undoes its own half-made change, then the undo reverts once more.
      {dominio, "resolvectl domain (o que manda TODO o DNS pelo túnel): exit status 2",
       juntar({"resolvectl revert wg-tg"}, desfeito), true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.falha);
    limpar();
    Gravador g;
    g.Falhar(c.falha);
    auto t = fazer(g);
    auto r = t.Subir(configuracao());
    EXPECT_EQ(g.comandos, juntar(ate(c.falha), c.depois));
    EXPECT_FALSE(existe(conf));
    if (c.mensagem.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), c.mensagem);
    if (c.causaDoPrograma) {
      EXPECT_TRUE(comum::eh(r.error(), g.ErroDe(c.falha)));
    }
    EXPECT_FALSE(t.Aplicado().has_value());
    EXPECT_FALSE(existe(marcador));
  }
}

TEST_F(Subir, MarcadorQueNaoSeGravaDesfazODns) {
  // The runtime directory is a file: the applier's programs succeed but its marker cannot be written.
  ajuda::escrever(ajuda::caminhos.Execucao, "");
  Gravador g;
  auto t = fazer(g);
  auto r = t.Subir(configuracao());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(g.comandos, juntar(subida, desfeito));
}

TEST_F(Subir, SemIPDoServidorNadaAcontece) {
  Gravador g;
  auto t = fazer(g);
  auto cfg = configuracao();
  cfg.IPDoEndpoint.reset();
  auto r = t.Subir(std::move(cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Texto(), "sem o IP do servidor não há rota de escape, e o túnel se estrangularia");
  EXPECT_TRUE(g.comandos.empty());
  EXPECT_EQ(deteccoes, 0);
}

TEST_F(Subir, ModoDesconhecidoRecusaSemRodarNada) {
  for (sistema::ModoDNS modo : {sistema::ModoDesconhecido}) {
    Gravador g;
    auto t = fazer(g, modo);
    auto r = t.Subir(configuracao());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().MesmaIdentidade(dns::ErrModoNaoReconhecido));
    EXPECT_TRUE(g.comandos.empty());
  }
}

TEST_F(Subir, VariosEnderecosUmDeCadaVez) {
  auto cfg = configuracao();
  cfg.EnderecoInterno = apoio::enderecos("10.8.0.2/32, fd00:8::2/128");
  const std::string v4 = "ip address add 10.8.0.2/32 dev wg-tg";
  const std::string v6 = "ip address add fd00:8::2/128 dev wg-tg";
  // With an IPv6 address in the tunnel, the peer takes IPv6 and IPv6 gets its two halves too.
  const std::string par = "wg set wg-tg peer sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB= allowed-ips 0.0.0.0/0,::/0";
  const std::string metade1v6 = "ip route add ::/1 dev wg-tg";
  const std::string metade2v6 = "ip route add 8000::/1 dev wg-tg";
  {
    Gravador g;
    auto t = fazer(g);
    ASSERT_TRUE(t.Subir(cfg.SemChave()).has_value());
    EXPECT_EQ(g.comandos, juntar(juntar(ate(setconf), {par, v4, v6}),
                                 {ligar, metade1, metade2, metade1v6, metade2v6, flush, dnsLinha, dominio}));
    EXPECT_EQ(t.Aplicado()->EnderecoInterno, cfg.EnderecoInterno);
  }
  {
    limpar();
    Gravador g;
    g.Falhar(v6, "RTNETLINK answers: Permission denied\n");
    auto t = fazer(g);
    auto r = t.Subir(cfg.SemChave());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), "endereço interno: exit status 2");
    EXPECT_EQ(g.comandos, juntar(juntar(ate(setconf), {par, v4, v6}), desfeito));
  }
  for (const auto& [falha, mensagem] : {std::pair{par, "configurar o WireGuard na interface: exit status 2"},
                                        std::pair{metade2v6, "rota 8000::/1 pelo túnel: exit status 2"}}) {
    limpar();
    Gravador g;
    g.Falhar(falha);
    auto t = fazer(g);
    auto r = t.Subir(cfg.SemChave());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), mensagem);
    EXPECT_TRUE(comum::eh(r.error(), g.ErroDe(falha)));
    EXPECT_EQ(g.comandos.back(), desfeito.back());
  }
}

TEST_F(Subir, WireGuardEmUserspaceQuandoOKernelNaoTem) {
  // Not taken: the kernel makes the interface, wireguard-go (installed) is not started.
  {
    instalar("wireguard-go");
    Gravador g;
    auto t = fazer(g);
    ASSERT_TRUE(t.Subir(configuracao()).has_value());
    EXPECT_EQ(g.comandos, subida);
  }
  // Taken: the kernel refuses, wireguard-go makes it and the bring-up goes on.
  {
    limpar();
    instalar("wireguard-go");
    registro.clear();
    Gravador g;
    g.Falhar(criar);
    auto t = fazer(g);
    auto r = t.Subir(configuracao());
    ASSERT_TRUE(r.has_value()) << r.error().Texto();
    Linhas esperado = subida;
    esperado.insert(esperado.begin() + 2, userspace);
    EXPECT_EQ(g.comandos, esperado);
    EXPECT_EQ(registro, Linhas{"o kernel não criou a interface wg-tg (exit status 2); usando o wireguard-go"});
  }
  // wireguard-go fails too: the kernel's refusal is what is reported, after the full undo.
  {
    limpar();
    instalar("wireguard-go");
    Gravador g;
    g.Falhar(criar);
    g.Falhar(userspace, "TUN: device or resource busy\n");
    auto t = fazer(g);
    auto r = t.Subir(configuracao());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Texto(), "criar a interface (o kernel tem WireGuard?): exit status 2");
    EXPECT_TRUE(comum::eh(r.error(), g.ErroDe(criar)));
    EXPECT_EQ(g.comandos, juntar({escape, criar, userspace}, desfeito));
  }
  // Not installed: nothing else is tried (the failure table above runs with an empty PATH too).
  {
    limpar();
    Gravador g;
    g.Falhar(criar);
    auto t = fazer(g);
    ASSERT_FALSE(t.Subir(configuracao()).has_value());
    EXPECT_EQ(g.comandos, juntar({escape, criar}, desfeito));
  }
}

class Descer : public Subir {};

TEST_F(Descer, MarcadorVenceADeteccao) {
  // An earlier run applied DNS through systemd-resolved; the machine now looks like a plain file.
  std::filesystem::create_directories(ajuda::caminhos.Execucao);
  ajuda::escrever(marcador, "systemd-resolved\n");
  ajuda::escrever(ajuda::caminhos.ResolvConf, "nameserver 192.168.0.1\n");
  Gravador g;
  auto t = fazer(g, sistema::ModoArquivo);
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(g.comandos, (Linhas{"resolvectl revert wg-tg", "ip link del wg-tg", flush}));
  EXPECT_FALSE(existe(marcador));
  // The file applier did not run: resolv.conf is as it was.
  EXPECT_EQ(ajuda::ler(ajuda::caminhos.ResolvConf), "nameserver 192.168.0.1\n");
}

TEST_F(Descer, SemNadaPendenteEModoDesconhecido) {
  std::filesystem::create_directories(ajuda::caminhos.Configuracao);
  ajuda::escrever(conf, "[Interface]\nPrivateKey = sobra de uma queda\n");
  ajuda::escrever(conf + ".novo", "[Interface]\nPrivateKey = sobra de uma queda\n");
  Gravador g;
  g.Falhar("ip link del wg-tg", "Cannot find device \"wg-tg\"\n");
  auto t = fazer(g, sistema::ModoDesconhecido);
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(g.comandos, (Linhas{"ip link del wg-tg", flush}));
  EXPECT_FALSE(existe(conf));
  EXPECT_FALSE(existe(conf + ".novo"));
}

TEST_F(Descer, DepoisDeSubirTiraARotaDeEscapeEPodeRepetir) {
  Gravador g;
  auto t = fazer(g);
  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  g.comandos.clear();
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(g.comandos, (Linhas{"resolvectl revert wg-tg", "ip link del wg-tg",
                                "ip route del 203.0.113.7/32 via 192.168.0.1 dev wlp2s0", flush}));
  EXPECT_FALSE(t.Aplicado().has_value());
  EXPECT_FALSE(existe(marcador));

  // Again: nothing pending any more, and this handle no longer knows the escape route.
  g.comandos.clear();
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(g.comandos, (Linhas{"resolvectl revert wg-tg", "ip link del wg-tg", flush}));
}

}  // namespace

namespace {

// The tear-down still never fails, but an undo that did not work is in the log with what the
// program said: DNS left on a dead resolver must not go unnoticed. What was already gone is
// what the tear-down wanted, and says nothing.
TEST_F(Descer, DesfazerQueFalhaFicaNoRegistro) {
  Gravador g;
  auto t = fazer(g);
  ASSERT_TRUE(t.Subir(configuracao()).has_value());
  registro.clear();
  g.Falhar("resolvectl revert wg-tg", "Failed to revert interface configuration: Connection timed out\n");
  g.Falhar("ip link del wg-tg", "RTNETLINK answers: Operation not permitted\n");
  g.Falhar("ip route del 203.0.113.7/32 via 192.168.0.1 dev wlp2s0", "RTNETLINK answers: Network is unreachable\n");
  EXPECT_TRUE(t.Descer().has_value());
  EXPECT_EQ(registro,
            (Linhas{"não consegui desfazer o DNS do túnel: resolvectl revert: exit status 2 (Failed to revert "
                    "interface configuration: Connection timed out)",
                    "não consegui desfazer a interface wg-tg: exit status 2 (RTNETLINK answers: Operation not "
                    "permitted)",
                    "não consegui desfazer a rota de escape: rota de escape para o servidor: exit status 2 "
                    "(RTNETLINK answers: Network is unreachable)"}));
  // The marker goes anyway: the next start has nothing it could undo better.
  EXPECT_FALSE(existe(marcador));

  registro.clear();
  g = Gravador();
  g.Falhar("ip link del wg-tg", "Cannot find device \"wg-tg\"\n");
  auto outro = fazer(g);
  EXPECT_TRUE(outro.Descer().has_value());
  EXPECT_TRUE(registro.empty()) << registro.front();
}

}  // namespace
