#pragma once
// Where the daemon keeps its files and finds the machine's resolver file. One value, made at
// start-up and handed to the service, the DNS appliers and the tunnel: a test points all of
// them into a directory of its own, and nothing else in the code names these places.

#include <string>

namespace comum {

struct Caminhos {
  std::string Configuracao = "/etc/tangerina";  // kept across boots: the key, the connection, backups
  std::string Execucao = "/run/tangerina";      // gone at boot: the markers of a running connection
  std::string Socket = "/run/tangerinad.sock";  // where the daemon listens and the client asks
  std::string ResolvConf = "/etc/resolv.conf";  // the machine's resolver file

  // The WireGuard private key.
  std::string Chave() const { return Configuracao + "/privada.key"; }
  // The last connection asked for.
  std::string Conexao() const { return Configuracao + "/conexao.json"; }
  // What the resolver file held before the plain-file applier first replaced it.
  std::string BackupDoResolvConf() const { return Configuracao + "/resolv.conf.antes-do-tangerina"; }
  // The blocked policy the early-boot unit loads before any network comes up; present only
  // while a setting asks for blocking at boot. On the root file system, which is mounted
  // before that unit runs (/var may not be).
  std::string BloqueioNoBoot() const { return Configuracao + "/bloqueio-no-boot.nft"; }
  // Records that DNS is pointed at the tunnel, and by which mode.
  std::string MarcadorDoDNS() const { return Execucao + "/dns-aplicado"; }
  // Records that the daemon should be connected, so that a restart reconnects.
  std::string Vontade() const { return Execucao + "/queria-conectado"; }
  // Left by the package's removal before it stops the daemon: this stop leaves no block behind.
  std::string SairSemBloqueio() const { return Execucao + "/sair-sem-bloqueio"; }
  // Written beside the resolver file and renamed over it (a rename stays within a directory).
  std::string ResolvConfTemporario() const {
    const auto barra = ResolvConf.rfind('/');
    return (barra == std::string::npos ? std::string() : ResolvConf.substr(0, barra + 1)) + ".resolv.conf.tangerina";
  }
};

}  // namespace comum
