"""File servers that devices copy images and configurations from."""
