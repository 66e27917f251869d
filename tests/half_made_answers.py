"""Answers dropped half made, as an interrupt leaves them: Control-C or the
run's SIGTERM landing in an answer's constructor before it has its stream.
The answer's close runs when it is collected; from Python 3.13 on, an error
there is printed with a traceback (before, it was dropped in silence)."""


class _Socket:
    def makefile(self, mode):
        raise KeyboardInterrupt


def close_of_a_half_made_answer(answer_class):
    """What closing an answer of `answer_class` raises when an interrupt
    ended its constructor: None, or the error's repr."""
    answer = answer_class.__new__(answer_class)
    try:
        answer.__init__(_Socket())
    except KeyboardInterrupt:
        pass
    try:
        answer.close()
    except Exception as error:
        return repr(error)
    return None
