// The daemon's places: the defaults are the machine's own, byte for byte, and every file moves
// with the directory it belongs to.

#include <gtest/gtest.h>

#include "comum/caminhos.hpp"

namespace {

TEST(Caminhos, PadraoSaoOsLugaresDeSempre) {
  const comum::Caminhos c;
  EXPECT_EQ(c.Socket, "/run/tangerinad.sock");
  EXPECT_EQ(c.ResolvConf, "/etc/resolv.conf");
  EXPECT_EQ(c.Chave(), "/etc/tangerina/privada.key");
  EXPECT_EQ(c.Conexao(), "/etc/tangerina/conexao.json");
  EXPECT_EQ(c.BackupDoResolvConf(), "/etc/tangerina/resolv.conf.antes-do-tangerina");
  EXPECT_EQ(c.MarcadorDoDNS(), "/run/tangerina/dns-aplicado");
  EXPECT_EQ(c.Vontade(), "/run/tangerina/queria-conectado");
  EXPECT_EQ(c.ResolvConfTemporario(), "/etc/.resolv.conf.tangerina");
}

TEST(Caminhos, CadaArquivoSegueOSeuDiretorio) {
  const comum::Caminhos c{"/t/conf", "/t/exec", "/t/s.sock", "/t/etc/resolv.conf"};
  EXPECT_EQ(c.Chave(), "/t/conf/privada.key");
  EXPECT_EQ(c.Conexao(), "/t/conf/conexao.json");
  EXPECT_EQ(c.BackupDoResolvConf(), "/t/conf/resolv.conf.antes-do-tangerina");
  EXPECT_EQ(c.MarcadorDoDNS(), "/t/exec/dns-aplicado");
  EXPECT_EQ(c.Vontade(), "/t/exec/queria-conectado");
  // The temporary file is made beside the resolver file, so the rename never crosses a mount.
  EXPECT_EQ(c.ResolvConfTemporario(), "/t/etc/.resolv.conf.tangerina");
  EXPECT_EQ((comum::Caminhos{"", "", "", "resolv.conf"}.ResolvConfTemporario()), ".resolv.conf.tangerina");
}

}  // namespace
