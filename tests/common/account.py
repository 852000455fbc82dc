"""The account that quendrel runs as in every rig."""

TEST_USER = 'qtest'
TEST_UID = 4711
TEST_GID = 4711
HOME = f'/home/{TEST_USER}'
