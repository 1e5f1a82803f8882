// Short prose paragraphs for the typing test, about writing, weather, cafés and writing machines.
// Each runs 47 to 56 words and 258 to 288 characters, so every test sees passages of one size.
import type { Passage } from "./test_engine";

export const passages: readonly Passage[] = Object.freeze([
  {
    id: "p01",
    text: "The rain began just after noon, gentle at first and then in long grey sheets. I sat by the window with coffee and a page that would not fill. By four the street was a river of light, and I had one line I liked. It was enough to keep me at the desk until dark.",
  },
  {
    id: "p02",
    text: "Every writer I know keeps a list of words they love. Mine holds lantern, quarry and hush, plus several I keep secret. When a page goes flat, I read the list aloud and pick one. It rarely fits, but it wakes the ear, and the next sentence comes out with more life in it.",
  },
  {
    id: "p03",
    text: "The old machine on the shelf weighs more than my dog. Its keys rise like small stairs, and each one lands with a firm clack that you feel in the wrist. There is no undo and no spell check. You learn to think a whole line through before you start, which is a fine habit.",
  },
  {
    id: "p04",
    text: "At the café on the corner the owner knows how I take my coffee. She sets it down without a word and leaves me to my notebook. The milk is always a shade too hot. I have never said so, because the small burn on the tongue has become part of how a morning starts.",
  },
  {
    id: "p05",
    text: "Snow fell all night and the town woke up quiet. No cars, no buses, only the scrape of a shovel two doors down. I wrote three pages before breakfast, which never happens. Maybe the hush helps, or maybe it is just that nobody can reach me when the roads are closed.",
  },
  {
    id: "p06",
    text: "A good draft is a mess you can live with. You write it fast, leave the gaps, and mark the parts that feel wrong with a small cross. Then you walk away. The next day the crosses tell you where to dig, and the rest of the page often turns out better than you feared.",
  },
  {
    id: "p07",
    text: "My grandmother wrote letters on thin blue paper that folded into its own envelope. She filled every inch, then turned it sideways and wrote across the lines. Reading them now takes patience and a lamp. But her voice is there in each crowded corner, dry and warm and very sure of itself.",
  },
  {
    id: "p08",
    text: "The forecast promised sun, so of course it hailed. White stones bounced off the café awning while we huddled inside and laughed. The waiter brought free biscuits as if the weather were his fault. By the time the sky cleared we had planned a story about a town where it hails forever.",
  },
  {
    id: "p09",
    text: "I used to think that writers waited for ideas. Now I think they mostly wait for the chair to become less frightening. Once you sit and the first clumsy line is down, the ideas tend to arrive on their own, like guests waiting for someone to open the door and put the kettle on.",
  },
  {
    id: "p10",
    text: "The ribbon in the typewriter was almost dry, and the letters came out pale and ghostly. I liked them that way. They looked like words that had not made up their minds. When the new ribbon came, the page turned black and certain, and I found I had to be braver about what I wrote.",
  },
  {
    id: "p11",
    text: "There is a bench in the park where I go to think when the room feels too small and crowded. It faces a pond with two elderly ducks who never agree about direction. I watch them for a while, and by the time I walk home the knot in the chapter has usually come loose.",
  },
  {
    id: "p12",
    text: "Fog rolled in off the bay and swallowed the bridge by seven. From my desk I could see only the top of one lamp post and a seagull that refused to move. It felt like writing in a room with no walls. I kept the curtains open and finished the best scene of the week.",
  },
  {
    id: "p13",
    text: "Short sentences help. They give the reader a place to breathe. Long ones have their uses too, when you want a thought to spill over and carry someone along, but a page made only of them tires the eye. Mix them like a cook mixes salt and sugar, by taste and never by rule.",
  },
  {
    id: "p14",
    text: "The waiter at the café wears a bow tie and hums old songs while he clears the tables. I have put him in two stories already, under other names. He does not know, and I hope he never reads them. Or perhaps I hope he does, and smiles, and hums a little louder the next day.",
  },
  {
    id: "p15",
    text: "On the first warm day of spring everyone in town seems to walk a little slower. People sit on steps and low walls with their faces turned up. I took my notebook to the square and wrote nothing at all for an hour. It still counts as work. Watching is half of what a writer does.",
  },
  {
    id: "p16",
    text: "I keep a pencil behind my ear even when I type. It is there for the margins, for the arrow that moves a line, for the word that needs to go. Screens are fine for drafts, but I only really edit on paper, with a pencil, at the kitchen table, while the soup cools.",
  },
  {
    id: "p17",
    text: "The storm knocked out the power just as I reached the last page. I lit two candles and found the old portable under the bed. Its case smelled of dust and pine. I finished the chapter on its keys, each letter a small thud, and the house felt as if it were listening.",
  },
  {
    id: "p18",
    text: "Writing a letter by hand is slow on purpose. You cannot take anything back without a mark, so you pause before each sentence and choose. That pause is what the reader feels. A note from a friend, even a short one, carries the time it took, and that is why we keep them in drawers.",
  },
  {
    id: "p19",
    text: "Our café has one table by the stove that everyone wants in winter. Arrive at seven and you can claim it for the whole morning. I bring two pens, a thick pad and a scarf I never need. Regulars nod. We are a quiet club, and the stove is our only member with a voice.",
  },
  {
    id: "p20",
    text: "A wet wind came up the valley and bent the poplars nearly flat. The sheep huddled by the wall and so did I, back to the stones and coat pulled tight. I had meant to reach the next village. Instead I sat there and wrote notes on the back of a bus ticket until it passed.",
  },
  {
    id: "p21",
    text: "Editors often say cut the first paragraph. They are right more often than I would like. The first lines are usually me clearing my throat, telling the reader what I am about to say. When I strike them out, the story starts in the middle of things, where most good stories live.",
  },
  {
    id: "p22",
    text: "The shop that fixes typewriters is down a lane behind the station. The man inside has fingers black with oil and a radio tuned to old jazz. He took one look at my machine and said it would outlive me. I paid him, thanked him, and did not ask how he could be so sure.",
  },
  {
    id: "p23",
    text: "There is a kind of autumn light that makes every brick look warm. It comes late in the afternoon, low and gold, and lasts for about ten minutes. I try to be at my desk for it. Nothing I write in that light is quite as good as it seemed, but I always enjoy the writing.",
  },
  {
    id: "p24",
    text: "A blank page is less frightening if you give it a job. Tell it that it only has to hold a list, a letter, or a first try. Once the page knows it is allowed to fail, it stops staring, and the words come out in their usual slow and untidy way, one after another.",
  },
  {
    id: "p25",
    text: "The espresso machine at the café hisses like a steam train. Every time it goes off, a man at the back jumps and then laughs at himself. I have watched this happen four mornings running. Some day he will be a character who cannot stand sudden noises, and he will have a good reason.",
  },
  {
    id: "p26",
    text: "We walked along the shore in a light drizzle, too stubborn to turn back. The sea was the colour of pewter and just as still. My friend said it was perfect weather for a sad poem. I said every weather is perfect for a sad poem, and we argued about it until the pier.",
  },
  {
    id: "p27",
    text: "When you type fast your mind runs ahead of your hands. When you type slowly your hands wait for your mind. Somewhere between is the pace where the two keep step, and that is where the best sentences are made. It is worth finding, the way a runner finds the stride that carries her.",
  },
  {
    id: "p28",
    text: "The newsroom where I learned the trade was loud with keys. Forty machines going at once sounded like heavy rain on a tin roof. When a deadline came close the noise would rise, and then, one by one, the keys went silent as each story was torn from the roller and carried off.",
  },
  {
    id: "p29",
    text: "The summer I turned twelve it did not rain for six weeks. The grass went brown and the creek shrank to a string of pools. I spent those days in the cool of the library, reading anything with a map in it. I think that is when I first decided to write stories of my own.",
  },
  {
    id: "p30",
    text: "My notebook is full of sentences that belong to no story. A man who counts stairs. A café that only opens when it rains. A dog that will not cross a bridge. Some day they will find each other and make something whole. Until then they wait on the page, patient as seeds in a packet.",
  },
  {
    id: "p31",
    text: "Frost painted ferns on the inside of the glass overnight. I scratched a small window in it with my thumbnail and saw the yard white and still. The kettle took ages. I wrote with gloves on until the room warmed, which made my letters fat and clumsy, but every word I wrote stayed.",
  },
  {
    id: "p32",
    text: "Reading your work aloud is the best test there is. The ear catches what the eye forgives: the clumsy rhythm, the word used twice, the line that runs out of breath. I read every page aloud before sending it. My cat has heard all my novels and never once offered a useful note.",
  },
  {
    id: "p33",
    text: "The café near the station opens at six for the early trains. I like it best at that hour, when the windows are still dark and the baker is sliding out trays of warm rolls. The travellers all read or doze. Nobody talks. It is the closest thing I know to a library serving toast.",
  },
  {
    id: "p34",
    text: "A heat wave sat on the city for a week. Nobody could think. I moved my desk to the cellar, where it was cool and smelled of old apples, and wrote beneath one bare bulb. The chapter I made down there is darker than the rest, and I have decided to leave it as it is.",
  },
  {
    id: "p35",
    text: "Some writers plan every scene before they start. Others set off with a single image and see where it leads. I have tried both and failed at both in equal measure. What matters, I think, is that you finish. A plan cannot save a story you never write, and a finished mess can be mended.",
  },
  {
    id: "p36",
    text: "On the last day of the year I like to reread everything I wrote in it. Most of it makes me wince. A few pages make me smile. One or two surprise me, as if someone else had slipped them into the pile. Those I keep on the desk while the new year begins outside.",
  },
]);
