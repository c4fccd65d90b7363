// The release signing key on disk, and the signature line of an archive.
//
// The private key file is PEM PKCS#8 ("-----BEGIN PRIVATE KEY-----"), the form OpenSSL writes for
// any key: it names its algorithm, so a file of another key type is told apart from a damaged one,
// and `openssl pkey -in FILE -noout -text` can inspect it without this tool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "protocol/ed25519.h"

namespace kestrova::pack {

// Creates `path` with a fresh private key and returns its public half. The file is made with mode
// 0600 and never replaces anything: an existing file, or a link, even a dangling one, is refused.
// A file that cannot be written completely is removed again, and so is one whose public half
// `announce` (called once the file is complete) could not pass on: it throws, and that goes on.
// Throws PackError.
protocol::ed25519::PublicKey generate_key_file(
    const std::filesystem::path& path, const std::function<void(const protocol::ed25519::PublicKey&)>& announce);

// The private key in a file generate_key_file wrote (any PEM PKCS#8 Ed25519 key). Throws PackError
// for a missing or unreadable file and for one that holds no Ed25519 private key.
protocol::ed25519::Seed read_key_file(const std::filesystem::path& path);

// `sparkle:edSignature="BASE64" length="BYTES"`, the attributes an appcast enclosure carries for
// the file at `path`. Throws PackError when the file cannot be read.
std::string signature_attributes(const std::filesystem::path& path, const protocol::ed25519::Seed& seed);

}  // namespace kestrova::pack
