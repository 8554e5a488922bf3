#pragma once
// Fake `ip`, `wg`, `resolvectl`, `resolvconf` and `wireguard-go` for running the real daemon in
// the sandbox. Each call appends one line "program arg1 arg2..." to a shared record (and its
// standard input, when there is one, to a file per program), then answers as the test scripted
// it in a shell fragment, or with success. `ip route show default` answers with a home route
// through 10.0.0.1 on eth0 unless scripted otherwise. `wireguard-go` fails unless scripted, so a
// refused `ip link add` never falls back to a real interface.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace teste {

class Falsos {
 public:
  static constexpr const char* Dir = "/run/falsos";

  Falsos() {
    Shell(std::string("rm -rf ") + Dir);
    const std::string corpo = R"(#!/bin/bash
d=/run/falsos
nome=${0##*/}
printf '%s %s\n' "$nome" "$*" >> "$d/registro"
entrada=$(cat)
[ -n "$entrada" ] && printf '%s\n' "$entrada" >> "$d/entrada.$nome"
chave="$nome $*"
[ -f "$d/roteiro.sh" ] && . "$d/roteiro.sh"
case "$chave" in
  "ip route show default") echo "default via 10.0.0.1 dev eth0 proto dhcp metric 100" ;;
  wireguard-go*) echo "wireguard-go falso: sem tun" ; exit 1 ;;
esac
exit 0
)";
    for (const char* p : {"ip", "wg", "resolvectl", "resolvconf", "wireguard-go"}) EscreverPrograma(Dir, p, corpo);
  }
  ~Falsos() { Shell(std::string("rm -rf ") + Dir); }

  // A shell fragment run by every fake before its defaults; `$chave` holds "program args...".
  // An answer ends with `exit N`.
  void Roteiro(const std::string& fragmento) { escrever("roteiro.sh", fragmento); }

  // Every call so far, one per line.
  std::vector<std::string> Chamadas() const {
    std::vector<std::string> linhas;
    std::ifstream f(std::string(Dir) + "/registro");
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
  }
  std::string Texto() const {
    std::string t;
    for (const auto& l : Chamadas()) t += l + "\n";
    return t;
  }
  // Index of the first call equal to `linha` at or after `desde`, or -1.
  int Indice(const std::string& linha, int desde = 0) const {
    const auto c = Chamadas();
    for (int i = desde; i < static_cast<int>(c.size()); ++i) {
      if (c[static_cast<std::size_t>(i)] == linha) return i;
    }
    return -1;
  }
  bool Chamou(const std::string& linha) const { return Indice(linha) >= 0; }
  void Esquecer() { Shell(std::string("rm -f ") + Dir + "/registro"); }

 private:
  void escrever(const std::string& nome, const std::string& conteudo) {
    std::ofstream(std::string(Dir) + "/" + nome, std::ios::trunc) << conteudo;
  }
};

}  // namespace teste
