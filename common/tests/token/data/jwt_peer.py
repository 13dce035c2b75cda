"""Independent peer for the token tests: python3-cryptography and PyJWT.

  jwt_peer.py keys SEED_HEX...
      prints for each seed the public key (hex), the key id and the public key text,
      computed here from the Ed25519 seed with cryptography, hashlib and base64
  jwt_peer.py verify TOKEN PUBLIC_KEY_HEX
      verifies an EdDSA token with PyJWT; prints the header and the claims as JSON
  jwt_peer.py sign SEED_HEX KID PAYLOAD_JSON
      signs the payload with PyJWT (EdDSA, header kid) and prints the token
"""

import base64
import hashlib
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main(argv):
    command = argv[1]
    if command == "keys":
        for seed in argv[2:]:
            public = raw_public(Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed)))
            digest = hashlib.sha512(public).digest()
            fold = bytearray(8)
            for piece in range(8):
                for i in range(8):
                    fold[i] ^= digest[piece * 8 + i]
            key_id = base64.b64encode(b"\x01" + bytes(fold)).decode()
            text = base64.urlsafe_b64encode(public).decode().rstrip("=")
            print(public.hex())
            print(key_id)
            print(text)
        return 0
    if command == "verify":
        public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(argv[3]))
        try:
            claims = jwt.decode(argv[2], public, algorithms=["EdDSA"],
                                options={"verify_aud": False, "verify_exp": False, "verify_nbf": False,
                                         "verify_iat": False})
        except jwt.PyJWTError as e:
            print("refused:", type(e).__name__, e)
            return 1
        print(json.dumps(jwt.get_unverified_header(argv[2]), sort_keys=True))
        print(json.dumps(claims, sort_keys=True))
        return 0
    if command == "sign":
        private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(argv[2]))
        payload = json.loads(argv[4])
        print(jwt.encode(payload, private, algorithm="EdDSA", headers={"kid": argv[3]}))
        return 0
    print("unknown command", command, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
