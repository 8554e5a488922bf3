#pragma once
// A connection whose every field passes the daemon's check: the starting point that tests
// change one field of.

#include "protocolo/protocolo.hpp"

inline protocolo::Conexao conexaoBoa() {
  protocolo::Conexao c;
  c.ChavePublicaServidor = "U2Vydmlkb3JEZVRlc3RlU2Vydmlkb3JEZVRlc3RlMTI=";
  c.Endpoint = "10.9.8.7:51820";
  c.EnderecoInterno = "10.64.0.2/32";
  c.Resolvedor = "10.64.0.1";
  c.Servidor = "São Paulo 1";
  return c;
}
