// placeholder: the fast checksum methods
