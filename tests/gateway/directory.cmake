# The LDAP directory sync against a real slapd started by the test.
virede_gateway_e2e(directory test_directory.py 300)
