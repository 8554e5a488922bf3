#pragma once
// The daemon's state on disk: the device's WireGuard key, the last connection and the wish to
// be connected, at the places comum::Caminhos names. The private key never leaves privada.key: only the
// public key is handed out, and no message or log line carries the key's bytes.

#include <string>

#include "comum/comum.hpp"
#include "comum/segredo.hpp"
#include "protocolo/protocolo.hpp"
#include "servico.hpp"

namespace tangerinad {

// Closes /etc/tangerina (caminhos.Configuracao) when an older install or a restore left it open:
// the directory to 0700 and its files to 0600, owned by root, with one log line saying what
// changed. Run at start and before the key or the stored connection is read.
void apertarConfiguracao(const comum::Caminhos& caminhos);

// The device's public key, making the key pair with `wg genkey` on first use (`wg` run through
// `maquina`). An existing key file is never replaced. Callers serialise it (Servico::muChave)
// so that two first requests make one key.
comum::Resultado<std::string> garantirChave(const comum::Caminhos& caminhos, const Maquina& maquina);

// Stores the connection as compact JSON, replacing the old one in a single rename.
comum::Resultado<void> gravarConexao(const comum::Caminhos& caminhos, const protocolo::Conexao& conexao);

// The stored connection, with the message to show when there is none or it cannot be used.
comum::Resultado<protocolo::Conexao> lerConexao(const comum::Caminhos& caminhos);

// Writes (true) or removes (false) the marker of the wish to be connected. It decides whether a
// stop leaves the machine blocked and whether the next start reconnects, so a failure is told.
comum::Resultado<void> marcarVontade(const comum::Caminhos& caminhos, bool queriaConectado);

// The device's private key, trimmed, its file's text wiped once read.
comum::Resultado<comum::Segredo> lerChavePrivada(const comum::Caminhos& caminhos);

}  // namespace tangerinad
