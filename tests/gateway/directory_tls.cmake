# The LDAP directory over TLS (ldaps://, StartTLS) against a real slapd.
virede_gateway_e2e(directory_tls test_directory_tls.py 180)
